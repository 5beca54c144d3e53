// vashcat send: the sender's core fed from a file or a tone, one 128-frame packet per
// period, each period on an absolute schedule of the monotonic clock.
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "commands.h"
#include "console.h"
#include "net.h"
#include "sender_core.h"
#include "wav.h"

namespace vashcat {

namespace {

constexpr int kFrames = vash::SenderCore::kFramesPerPacket;

// The core's console: its lines go to standard error; the state outlet is remembered.
class Console : public vash::SenderHost {
 public:
  bool quiet = false;
  int reports = 0;
  float last_state = 0;
  void say(vash::Cause c, const char* text) override {
    if (!quiet || vash::cause_line(c).level == vash::Level::kError) vashcat::say("%s", text);
  }
  void state(float connected) override {
    reports++;
    last_state = connected;
  }
};

// Waits for the connection worker and hands its result to this thread, as Pd's poll loop
// does for a vashtx~.
bool wait_connected(vash::SenderCore& core, Console& con) {
  const int64_t end = monotonic_ns() + 10000000000LL;
  while (core.worker_running() && monotonic_ns() < end && !stop_requested()) {
    pollfd p{core.wakeup_fd(), POLLIN, 0};
    if (poll(&p, 1, 100) > 0) core.drain(con);
  }
  core.drain(con);
  return core.connected();
}

}  // namespace

int run_send(const SendOptions& o) {
  std::unique_ptr<WavReader> wav;
  int channels, rate;
  if (!o.file.empty()) {
    std::string why;
    wav = WavReader::open(o.file, &why);
    if (!wav) return fail(why);
    if (!o.channels && wav->channels() > vash::kMaxChannels)
      return fail("'" + o.file + "' has " + std::to_string(wav->channels()) +
                  " channels; a stream carries at most 32 (pick some with --channels)");
    channels = o.channels ? o.channels : wav->channels();
    rate = o.rate ? o.rate : wav->rate();
    if (rate < kMinRate || rate > kMaxRate)
      return fail("'" + o.file + "' is at " + std::to_string(wav->rate()) + " Hz; give --rate");
    if (o.rate && o.rate != wav->rate())
      say("pacing at %d Hz a file of %d Hz (it is not resampled)", rate, wav->rate());
  } else {
    channels = o.channels ? o.channels : 1;
    rate = o.rate ? o.rate : 44100;
  }

  Console con;
  auto core = std::make_shared<vash::SenderCore>(channels, kFrames);
  core->set_samplerate(static_cast<float>(rate));
  con.quiet = true;
  core->format(o.format.c_str(), con);
  con.quiet = false;

  std::vector<std::vector<float>> blocks(channels, std::vector<float>(kFrames, 0.0f));
  std::vector<const float*> in;
  for (auto& b : blocks) in.push_back(b.data());
  // A format change is taken over at a packet boundary: one packet before connecting (which
  // is not sent, and whose count the connection starts again from 0) puts the first packet on
  // the wire in the chosen format.
  core->perform(kFrames, in.data(), con);

  core->connect(o.host.c_str(), static_cast<float>(o.port), con);
  if (!wait_connected(*core, con)) {
    if (stop_requested()) return 0;
    return fail("could not connect to " + o.host + " port " + std::to_string(o.port));
  }
  say("sending %d channel%s of %s at %d Hz to %s port %d (Ctrl-C ends)", channels, channels == 1 ? "" : "s",
      o.format.c_str(), rate, o.host.c_str(), o.port);

  const int file_ch = wav ? wav->channels() : 0;
  std::vector<float> inter(static_cast<size_t>(kFrames) * (file_ch ? file_ch : 1));
  const long long limit = o.seconds > 0 ? std::llround(o.seconds * rate) : -1;
  // What the status line counts up to: the limit, else the file's end (the tone has none).
  const long long total = limit >= 0 ? limit : wav ? wav->frames() : -1;
  long long frames = 0;  // frames sent
  long long packets = 0;
  int64_t t0 = monotonic_ns();
  StatusLine status(t0);
  bool link_failed = false;
  while (!stop_requested()) {
    if (wav) {
      int64_t got = wav->read(inter.data(), kFrames);
      if (got <= 0) break;
      for (int c = 0; c < channels; c++)
        for (int f = 0; f < kFrames; f++)
          blocks[c][f] = (c < file_ch && f < got) ? inter[static_cast<size_t>(f) * file_ch + c] : 0.0f;
    } else {
      for (int f = 0; f < kFrames; f++) {
        double cycles = static_cast<double>(frames + f) * o.tone_hz / rate;
        float x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * (cycles - std::floor(cycles))));
        for (int c = 0; c < channels; c++) blocks[c][f] = x;
      }
    }
    const int reports = con.reports;
    core->perform(kFrames, in.data(), con);
    if (con.reports != reports && con.last_state == 0) {
      link_failed = true;  // the core reported the failed send and closed the link
      break;
    }
    frames += kFrames;
    packets++;
    if (limit >= 0 && frames >= limit) break;
    if (status.tick(monotonic_ns()))
      status.draw("sent " + clock_text(static_cast<double>(frames) / rate) +
                  (total > 0 ? " of " + clock_text(static_cast<double>(total) / rate) : "") + ", " +
                  std::to_string(packets) + " packets");

    // The next packet is due when its 128 frames would have been played.
    int64_t due = t0 + frames_to_ns(frames, rate);
    int64_t now = monotonic_ns();
    if (now - due > 1000000000LL) {
      say("fell %.0f ms behind; the schedule starts again from now", (now - due) / 1e6);
      t0 = now - frames_to_ns(frames, rate);
      due = now;
    }
    timespec ts{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !stop_requested()) {
    }
  }
  status.clear();
  con.quiet = true;
  core->disconnect(con);
  say("sent %lld packets (%.2f s)", packets, static_cast<double>(frames) / rate);
  if (link_failed) return fail("the link failed (is a receiver listening on that port?)");
  return 0;
}

}  // namespace vashcat
