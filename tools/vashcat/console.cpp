/*
 * Keeps messages and the redrawn status line from running into each other on one stream. A
 * StatusLine registers itself in g_active when built, and say() finds it there, wipes it and
 * writes to its stream. The caller asks tick() and draws when it returns true; drawn_ tells draw()
 * and clear() how much to cover. Nothing is locked, so this belongs on one thread.
 */
#include "console.h"

#include <unistd.h>

#include <cmath>
#include <cstdarg>

namespace vashcat {

namespace {
StatusLine* g_active = nullptr;
constexpr int64_t kSecond = 1000000000LL;
}  // namespace

void say(const char* fmt, ...) {
  StatusLine* s = g_active;
  std::FILE* to = s ? s->stream() : stderr;
  if (s) s->clear();
  std::fputs("vashcat: ", to);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(to, fmt, ap);
  va_end(ap);
  std::fputc('\n', to);
  std::fflush(to);
}

int fail(const std::string& why) {
  // Passed through "%s" so that a percent sign in a file name is not read as a format.
  say("%s", why.c_str());
  return 1;
}

StatusLine::StatusLine(int64_t start_ns) : StatusLine(start_ns, stderr, isatty(fileno(stderr)) == 1) {}

StatusLine::StatusLine(int64_t start_ns, std::FILE* to, bool shown)
    : to_(to), shown_(shown), start_(start_ns), next_(start_ns + kSecond) {
  g_active = this;
}

StatusLine::~StatusLine() {
  clear();
  if (g_active == this) g_active = nullptr;
}

StatusLine* StatusLine::active() { return g_active; }

bool StatusLine::tick(int64_t now_ns) {
  if (!shown_ || now_ns < next_) return false;
  seconds_ = static_cast<long>((now_ns - start_) / kSecond);
  // Counted from the start, not from now, so lateness does not add up: a tick at 3.7 s sets the
  // next to 4 s.
  next_ = start_ + (seconds_ + 1) * kSecond;
  return true;
}

void StatusLine::draw(const std::string& text) {
  if (!shown_) return;
  std::string line = "\rvashcat: " + text;
  const size_t width = line.size() - 1;
  // Spaces cover the tail of a longer text: 25 characters over 30 get 5.
  if (width < drawn_) line += std::string(drawn_ - width, ' ');
  drawn_ = width;
  std::fputs(line.c_str(), to_);
  std::fflush(to_);
}

void StatusLine::clear() {
  if (!shown_ || drawn_ == 0) return;
  std::fprintf(to_, "\r%s\r", std::string(drawn_, ' ').c_str());
  std::fflush(to_);
  drawn_ = 0;
}

std::string clock_text(double seconds) {
  long s = std::lround(std::floor(seconds));
  char buf[32];
  // Cut to tenths, so 59.96 shows as 59.9 and not 60.0.
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%.1f s", std::floor(seconds * 10) / 10);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

}  // namespace vashcat
