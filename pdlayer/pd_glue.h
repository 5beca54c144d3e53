// Small helpers shared by the Pd adapters (Pd's thread only).
#pragma once

#include <m_pd.h>

// Pd's poll-descriptor API lives in s_stuff.h, which has no C++ guard of its own.
extern "C" {
typedef void (*t_fdpollfn)(void* ptr, int fd);
void sys_addpollfn(int fd, t_fdpollfn fn, void* ptr);
void sys_rmpollfn(int fd);
}

#include <cstdio>
#include <vector>

#include "handover.h"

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

inline void post_lines(void* obj, const std::vector<ConsoleLine>& lines) {
  for (const ConsoleLine& l : lines) {
    if (l.is_error)
      pd_error(obj, "%s", l.text.c_str());
    else
      post("%s", l.text.c_str());
  }
}

}  // namespace vash
