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
