// Pieces of Pd's API that the classes need beyond m_pd.h (Pd's thread only).
#pragma once

#include <m_pd.h>

#include "platform.h"

// Pd's poll-descriptor API lives in s_stuff.h, which has no C++ guard of its own.
extern "C" {
typedef void (*t_fdpollfn)(void* ptr, int fd);
void sys_addpollfn(int fd, t_fdpollfn fn, void* ptr);
void sys_rmpollfn(int fd);
}

#define VASH_EXPORT extern "C" VASH_API

namespace vash {

// Casts through void* keep -Wcast-function-type quiet for Pd's untyped method pointers.
template <typename F>
inline t_method method(F f) {
  return reinterpret_cast<t_method>(reinterpret_cast<void*>(f));
}
template <typename F>
inline t_newmethod newmethod(F f) {
  return reinterpret_cast<t_newmethod>(reinterpret_cast<void*>(f));
}

// Hands `fd` to Pd's poll loop when it fits there (see plat::fits_host_poll); false, with
// nothing handed over, when it does not. Each add that succeeded is undone by remove_poll.
inline int& poll_entries() {
  static int entries = 0;  // this plug-in's descriptors in Pd's poll loop
  return entries;
}
inline bool add_poll(int fd, t_fdpollfn fn, void* ptr) {
  if (!plat::fits_host_poll(fd, poll_entries())) return false;
  sys_addpollfn(fd, fn, ptr);
  poll_entries()++;
  return true;
}
inline void remove_poll(int fd) {
  sys_rmpollfn(fd);
  poll_entries()--;
}

// Emits "<selector> <value>" on an outlet.
inline void emit(t_outlet* o, t_symbol* selector, t_float value) {
  t_atom a;
  SETFLOAT(&a, value);
  outlet_anything(o, selector, 1, &a);
}
inline void emit(t_outlet* o, t_symbol* selector, t_symbol* value) {
  t_atom a;
  SETSYMBOL(&a, value);
  outlet_anything(o, selector, 1, &a);
}

}  // namespace vash
