// The Pd console as the classes write to it: every line starts with the class name and a
// colon, and errors name the object so that Pd's "Find last error" finds it.
#pragma once

#include <m_pd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "console_causes.h"
#include "platform.h"

namespace vash {

class Console {
 public:
  Console(const void* owner, const char* prefix) : owner_(owner), prefix_(prefix) {}

  const char* prefix() const { return prefix_; }

  // "<prefix>: <text>" through post.
  void post(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
    char text[kLine];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ::post("%s: %s", prefix_, text);
  }

  // "<prefix>: <text>" through pd_error.
  void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
    char text[kLine];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    pd_error(const_cast<void*>(owner_), "%s: %s", prefix_, text);
  }

  // The line of a cause: "<prefix>: <its wording filled in>", at the cause's level.
  void say(Cause c, ...) const {
    va_list ap;
    va_start(ap, c);
    vsay(c, "", ap);
    va_end(ap);
  }
  // The same with `suffix` after the wording.
  void vsay(Cause c, const char* suffix, va_list ap) const {
    char text[kLine];
    vword(text, sizeof text, c, ap);
    said(c, text, suffix);
  }
  // A cause that a core has worded already.
  void said(Cause c, const char* text, const char* suffix = "") const {
    if (cause_line(c).level == Level::kError)
      error("%s%s", text, suffix);
    else
      post("%s%s", text, suffix);
  }

  // A failed socket call: "<prefix>: <label>: <system text> (<errno>)", posted.
  void sockerror(const char* label, int err) const {
    char text[96];
    say(Cause::kSocketCall, label, plat::error_text(err, text, sizeof text), err);
  }

 private:
  static constexpr size_t kLine = 512;
  const void* owner_;
  const char* prefix_;
};

// The boundary between Pd and C++: every method, constructor, destructor, clock and poll
// callback runs its body through guard, so an exception never reaches Pd (it would end the
// process) and never vanishes either: it is reported on the console with the class's name
// and what was being done.
template <typename F>
void guard(const Console& console, const char* entry, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    console.error("%s failed: %s", entry, e.what());
  } catch (...) {
    console.error("%s failed", entry);
  }
}

}  // namespace vash
