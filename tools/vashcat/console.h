// What vashcat writes on standard error: lines that begin "vashcat: " (that prefix and no
// other), and on a terminal one status line redrawn in place about once a second.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vashcat {

// One line: "vashcat: " and the text. A status line on show is cleared first and drawn again
// at its next tick.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Says `why` and returns 1, the status of a command that could not do its work.
int fail(const std::string& why);

// The status line of a running command. It is drawn only where a person watches (`shown`:
// by default, when standard error is a terminal): piped or in a file, it writes nothing.
// One at a time; say() writes its lines to the status line's stream while it lives.
class StatusLine {
 public:
  explicit StatusLine(int64_t start_ns);
  StatusLine(int64_t start_ns, std::FILE* to, bool shown);
  ~StatusLine();  // clears what is shown
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool shown() const { return shown_; }
  // Whole seconds since the start at the last tick that drew.
  long seconds() const { return seconds_; }
  // True once a second from the start on (the first a second in), when the line is shown:
  // then the caller draws it with draw(). Late calls skip the seconds they missed.
  bool tick(int64_t now_ns);
  // "vashcat: " and the text, over what was there, with no newline.
  void draw(const std::string& text);
  void clear();

  std::FILE* stream() const { return to_; }
  static StatusLine* active();

 private:
  std::FILE* to_;
  bool shown_;
  int64_t start_;
  int64_t next_;
  long seconds_ = 0;
  size_t drawn_ = 0;  // characters on the line now
};

// "12.3 s", "1:05", "1:02:03": a duration for the status lines (cut, not rounded).
std::string clock_text(double seconds);

}  // namespace vashcat
