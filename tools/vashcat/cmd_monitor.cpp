// vashcat monitor: the figures of an incoming stream, once a second.
#include <cstdio>

#include "commands.h"
#include "console.h"
#include "net.h"
#include "stream_in.h"
#include "stream_stats.h"

namespace vashcat {

int run_monitor(const MonitorOptions& o) {
  std::string why;
  int fd = open_udp_port(o.port, &why);
  if (fd < 0) return fail(why);
  StreamIn in(fd, vash::kMaxChannels);
  StreamStats stats(o.rate);
  say("watching UDP port %d (Ctrl-C ends)", o.port);
  // Line buffering makes each figure line appear at once even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const int64_t start = monotonic_ns();
  const int64_t end = o.seconds > 0 ? start + static_cast<int64_t>(o.seconds * 1e9) : -1;
  int64_t next = start + 1000000000LL;
  long second = 0;
  int64_t refused_seen = 0;
  while (!stop_requested()) {
    int64_t now = monotonic_ns();
    if (end >= 0 && now >= end) break;
    int64_t until = next < end || end < 0 ? next : end;
    // The division cuts fractions, so with 0.4 ms left the wait would be 0; the extra millisecond
    // avoids spinning until the deadline.
    int wait_ms = static_cast<int>((until - now) / 1000000) + 1;
    in.pump(wait_ms, [&](const PacketIn& p) {
      stats.add(p.header.counter, p.header.channels, p.header.format, p.header.framesize, p.arrival_ns);
    });
    // in.refused() is a running total, so only the growth since the last pass is added.
    for (; refused_seen < in.refused(); refused_seen++) stats.add_refused();
    if (monotonic_ns() >= next) {
      second++;
      std::printf("%s\n", format_figures(std::to_string(second) + "s", stats.take_interval()).c_str());
      // Advancing from the planned time, not from now, keeps a late wakeup from shifting the later
      // lines.
      next += 1000000000LL;
    }
  }
  std::printf("%s\n", format_figures("total", stats.total()).c_str());
  return 0;
}

}  // namespace vashcat
