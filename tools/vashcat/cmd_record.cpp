// vashcat record: a stream received as a vashrx~ receives it, written to a WAV file in the
// stream's own sample format, packets in counter order.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "commands.h"
#include "console.h"
#include "net.h"
#include "stream_in.h"
#include "stream_stats.h"
#include "wav.h"

namespace vashcat {

namespace {

// Refuses an output path that cannot be written before any packet is waited for. The probe
// leaves no file behind.
bool writable(const std::string& path, std::string* why) {
  bool existed = access(path.c_str(), F_OK) == 0;
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) {
    *why = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  if (!existed) unlink(path.c_str());
  return true;
}

}  // namespace

int run_record(const RecordOptions& o) {
  std::string why;
  if (!writable(o.out, &why)) return fail(why);
  int fd = open_udp_port(o.port, &why);
  if (fd < 0) return fail(why);
  StreamIn in(fd, o.channels ? o.channels : vash::kMaxChannels);
  say("waiting for a stream on UDP port %d (Ctrl-C ends)", o.port);

  std::unique_ptr<WavWriter> wav;
  CounterOrder order;
  const long long limit = o.seconds > 0 ? std::llround(o.seconds * o.rate) : -1;
  // Lost packets become silence, so that the recording keeps the stream's time; a jump of
  // more than ten seconds is taken as a new start, not filled.
  const int64_t fill_limit = 10LL * o.rate / StreamIn::kFrames;
  std::vector<float> zeros(StreamIn::kFrames, 0.0f);
  std::vector<const float*> silent(vash::kMaxChannels, zeros.data());
  long long packets = 0, filled = 0, late = 0, dup = 0, undecodable = 0;
  bool done = false, failed = false;
  // With a length given and no stream, the wait is that long.
  const int64_t start = monotonic_ns();
  const int64_t wait_end = o.seconds > 0 ? start + static_cast<int64_t>(o.seconds * 1e9) : -1;
  bool nothing_came = false;
  StatusLine status(start);
  auto draw_status = [&] {
    const std::string of = o.seconds > 0 ? " of " + clock_text(o.seconds) : "";
    if (!wav) {
      status.draw("waiting " + clock_text(status.seconds()) + of);
      return;
    }
    status.draw("recorded " + clock_text(static_cast<double>(wav->frames_written()) / o.rate) + of + ", " +
                std::to_string(packets) + " packets, " + std::to_string(filled) + " lost");
  };

  auto put = [&](const float* const* chans, int n) {
    if (limit >= 0) n = static_cast<int>(std::min<long long>(n, limit - wav->frames_written()));
    if (n > 0 && !wav->write(chans, n, &why)) failed = true;
    if (failed || (limit >= 0 && wav->frames_written() >= limit)) done = true;
  };

  while (!stop_requested() && !done) {
    const int64_t now = monotonic_ns();
    if (!wav && wait_end >= 0 && now >= wait_end) {
      nothing_came = true;
      break;
    }
    if (status.tick(now)) draw_status();
    int wait_ms = 200;
    if (!wav && wait_end >= 0) wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, (wait_end - now) / 1000000 + 1));
    in.pump(wait_ms, [&](const PacketIn& p) {
      if (done) return;
      if (!wav) {
        const int ch = o.channels ? o.channels : (p.header.channels > 0 ? p.header.channels : 1);
        wav = WavWriter::create(o.out, ch, o.rate, p.header.format, &why);
        if (!wav) {
          failed = done = true;
          return;
        }
        say("recording %d ch %s from %s into %s (%d channel%s, %d Hz)", p.header.channels,
            vash::format_symbol(p.header.format), dotted(p.from).c_str(), o.out.c_str(), ch, ch == 1 ? "" : "s",
            o.rate);
      }
      packets++;
      CounterOrder::Result r = order.add(p.header.counter);
      if (r.kind == CounterOrder::kLate || r.kind == CounterOrder::kDuplicate) {
        // Its place was filled with silence already, or it is there.
        (r.kind == CounterOrder::kLate ? late : dup)++;
        return;
      }
      if (r.kind == CounterOrder::kGap && r.missing <= fill_limit) {
        for (int64_t k = 0; k < r.missing && !done; k++) put(silent.data(), StreamIn::kFrames);
        filled += r.missing;
      }
      if (p.played.kind == vash::PlayResult::kUndecodable && undecodable++ == 0)
        say("format %d cannot be decoded; its packets are recorded as silence", p.played.format);
      if (!done) put(p.out, StreamIn::kFrames);
    });
  }

  status.clear();
  if (!wav) {
    if (failed) return fail(why);
    // Ended by its length, the recording was not made (status 1, as for a link that fails);
    // ended by the user, it did what was asked.
    if (nothing_came) {
      say("nothing arrived on UDP port %d within %g s; nothing recorded", o.port, o.seconds);
      return 1;
    }
    say("no stream came; nothing recorded");
    return 0;
  }
  const long long frames = wav->frames_written();
  const int ch = wav->channels();
  if (!wav->close(&why) || failed) return fail(why);
  say("recorded %lld frames (%.2f s) of %d channel%s into %s: %lld packets, "
      "%lld lost (silence), %lld late and %lld duplicated (dropped), %lld refused",
      frames, static_cast<double>(frames) / o.rate, ch, ch == 1 ? "" : "s", o.out.c_str(), packets, filled, late,
      dup, static_cast<long long>(in.refused()));
  return 0;
}

}  // namespace vashcat
