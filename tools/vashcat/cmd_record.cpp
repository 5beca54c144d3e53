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
#include "net.h"
#include "stream_in.h"
#include "stream_stats.h"
#include "wav.h"

namespace vashcat {

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "vashcat record: %s\n", why.c_str());
  return 1;
}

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
  std::fprintf(stderr, "vashcat: waiting for a stream on UDP port %d (Ctrl-C ends)\n", o.port);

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

  auto put = [&](const float* const* chans, int n) {
    if (limit >= 0) n = static_cast<int>(std::min<long long>(n, limit - wav->frames_written()));
    if (n > 0 && !wav->write(chans, n, &why)) failed = true;
    if (failed || (limit >= 0 && wav->frames_written() >= limit)) done = true;
  };

  while (!stop_requested() && !done) {
    in.pump(200, [&](const PacketIn& p) {
      if (done) return;
      if (!wav) {
        const int ch = o.channels ? o.channels : (p.header.channels > 0 ? p.header.channels : 1);
        wav = WavWriter::create(o.out, ch, o.rate, p.header.format, &why);
        if (!wav) {
          failed = done = true;
          return;
        }
        std::fprintf(stderr, "vashcat: recording %d ch %s from %s into %s (%d channel%s, %d Hz)\n",
                     p.header.channels, vash::format_symbol(p.header.format), dotted(p.from).c_str(),
                     o.out.c_str(), ch, ch == 1 ? "" : "s", o.rate);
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
        std::fprintf(stderr, "vashcat: format %d cannot be decoded; its packets are recorded as silence\n",
                     p.played.format);
      if (!done) put(p.out, StreamIn::kFrames);
    });
  }

  if (!wav) {
    if (failed) return fail(why);
    std::fprintf(stderr, "vashcat: no stream came; nothing recorded\n");
    return 0;
  }
  const long long frames = wav->frames_written();
  const int ch = wav->channels();
  if (!wav->close(&why) || failed) return fail(why);
  std::fprintf(stderr,
               "vashcat: recorded %lld frames (%.2f s) of %d channel%s into %s: %lld packets, "
               "%lld lost (silence), %lld late and %lld duplicated (dropped), %lld refused\n",
               frames, static_cast<double>(frames) / o.rate, ch, ch == 1 ? "" : "s", o.out.c_str(),
               packets, filled, late, dup, static_cast<long long>(in.refused()));
  return 0;
}

}  // namespace vashcat
