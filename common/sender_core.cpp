/*
 * Gathers blocks of audio into numbered packets and sends them on a connected UDP socket, with
 * lock_ guarding the state shared by Pd's thread and a detached connection worker. connect()
 * starts the worker, which opens a socket, resolves the host and parks the connected socket;
 * drain() then moves it to sock_, and from there perform() sends the packets it completes. Channel
 * and format changes wait in pending fields until a packet ends. Code holding lock_ only records
 * what happened: the host is called after the release, since a callback may enter the core again
 * and lock_ is not recursive.
 */
#include "sender_core.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "monotonic.h"
#include "port_number.h"

namespace vash {

std::atomic<int> SenderCore::live_{0};

// The hints limit the lookup to IPv4, which is what makes the cast to sockaddr_in valid. *out is
// written only on success.
bool resolve_ipv4(const std::string& host, in_addr* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

// The limits are tested before the cast because converting a float beyond int's range is
// undefined: 2.9 gives 2, 1e10 gives 32.
int SenderCore::clamp_inlets(float f) {
  if (!(f >= 1)) return 1;  // also NaN
  if (f >= 32) return 32;
  return static_cast<int>(f);
}

// The payload is sized once for every inlet at 4 bytes a sample, so perform() never has to grow
// it: 2 inlets of 128 frames take 2 * 128 * 4 = 1024 bytes. The initializers use ninlets_, so it
// must stay declared before payload_ and pending_channels_.
SenderCore::SenderCore(int ninlets, int frames_per_packet, Resolver resolver)
    : resolver_(std::move(resolver)),
      ninlets_(clamp_inlets(static_cast<float>(ninlets))),
      frames_per_packet_(frames_per_packet),
      payload_(static_cast<size_t>(ninlets_) * frames_per_packet * 4),
      blocks_per_packet_(frames_per_packet / 64),
      pending_channels_(ninlets_) {
  tag_.byte_order = 1;
  tag_.format = FORMAT_FLOAT;
  tag_.channels = static_cast<int8_t>(ninlets_);
  live_++;
}

// No lock is needed: a running worker holds a shared_ptr to the core, so this runs only once the
// worker has let go, possibly on the worker's own thread.
SenderCore::~SenderCore() {
  if (sock_ >= 0) plat::close_socket(sock_);
  if (pending_sock_ >= 0) plat::close_socket(pending_sock_);
  if (failed_sock_ >= 0) plat::close_socket(failed_sock_);
  live_--;
}

// Takes lock_ itself, so the caller must not hold it. The text is formatted before the lock is
// taken, which keeps perform() from waiting on it.
void SenderCore::queue_line(Cause c, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, c);
  vword(buf, sizeof buf, c, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(lock_);
  queue_.push_back({c, buf});
}

void SenderCore::queue_socket_error(const char* label, int err) {
  char text[96];
  queue_line(Cause::kSocketCall, label, plat::error_text(err, text, sizeof text), err);
}

void SenderCore::tell(SenderHost& out, Cause c, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, c);
  vword(buf, sizeof buf, c, ap);
  va_end(ap);
  out.say(c, buf);
}

bool SenderCore::close_locked() {
  // A link the worker made but Pd has not been told of yet closes too; drain() then reports 0.
  int& fd = sock_ >= 0 ? sock_ : pending_sock_;
  if (fd < 0) return false;
  plat::close_socket(fd);
  fd = -1;
  connected_ = false;
  refused_ = false;
  return true;
}

// ---- messages ----

void SenderCore::connect(const char* host, float port, SenderHost& out) {
  // 0 (or a fraction of one) is the default port; anything else must be a port itself. A
  // refused one leaves the host, the port and the link as they were.
  if (!(std::fabs(port) < 1) && !port_in_range(port)) {
    int fallback;
    {
      std::lock_guard<std::mutex> g(lock_);
      fallback = default_port_;
    }
    tell(out, Cause::kConnectPortRefused, static_cast<double>(port), kMinPort, kMaxPort, fallback);
    return;
  }
  // kCount stands for "not refused". The reason is kept here so that the host hears of it after
  // the lock is released.
  Cause refusal = Cause::kCount;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (worker_) {
      refusal = Cause::kAlreadyConnecting;
    } else if (sock_ >= 0) {
      refusal = Cause::kAlreadyConnected;
    } else {
      host_ = (host && *host) ? host : "localhost";
      // The fraction is dropped: 0.5 becomes 0 and so the default port, 8000.9 becomes 8000.
      const int p = static_cast<int>(port);
      port_ = p ? p : default_port_;
      packet_count_ = 0;
      worker_ = true;
      try {
        // The thread gets its own shared_ptr, so the core outlives the Pd object if need be; the
        // core must therefore be owned by a shared_ptr. The worker's first lock waits until this
        // block ends. A thread that cannot be started throws, and worker_ is taken back so that a
        // later connect can try again.
        std::thread(&SenderCore::worker_main, shared_from_this()).detach();
      } catch (...) {
        worker_ = false;
        refusal = Cause::kNoWorker;
      }
    }
  }
  if (refusal != Cause::kCount) tell(out, refusal);
}

void SenderCore::disconnect(SenderHost& out) {
  bool closed;
  {
    std::lock_guard<std::mutex> g(lock_);
    closed = close_locked();
  }
  if (closed) out.state(0);
}

void SenderCore::set_host(const char* host) {
  std::lock_guard<std::mutex> g(lock_);
  host_ = (host && *host) ? host : "localhost";
}

void SenderCore::onoff(float f, SenderHost& out) {
  if (f == 0) {
    disconnect(out);
    return;
  }
  // Copies are taken because connect() locks for itself. A port_ of 0, as before any connect,
  // makes connect() pick the default.
  std::string host;
  int port;
  {
    std::lock_guard<std::mutex> g(lock_);
    host = host_;
    port = port_;
  }
  connect(host.c_str(), static_cast<float>(port), out);
}

void SenderCore::channels(float n, SenderHost& out) {
  // Written as a negation so that NaN is dropped too.
  if (!(n >= 0 && n <= kMaxChannels)) return;
  int count = static_cast<int>(n);
  // The assembly reads only the inlets this object has: a larger count is clamped to them.
  if (count > ninlets_) count = ninlets_;
  {
    std::lock_guard<std::mutex> g(lock_);
    pending_channels_ = count;
  }
  tell(out, Cause::kChannelsSet, count);
}

// Unlike channels(), this sets the tag as well as the pending count, so even the first packet has
// the new layout.
void SenderCore::start_with_channels(int n) {
  const int count = n < 0 ? 0 : n > ninlets_ ? ninlets_ : n;
  std::lock_guard<std::mutex> g(lock_);
  pending_channels_ = count;
  tag_.channels = static_cast<int8_t>(count);
}

void SenderCore::format(const char* name, SenderHost& out, bool names_compressed) {
  static const struct {
    const char* keyword;
    size_t len;
    int code;  // 0: a compressed format, which this build cannot encode
  } kFormats[] = {
      {"float", 5, FORMAT_FLOAT}, {"16bit", 5, FORMAT_16BIT}, {"8bit", 4, FORMAT_8BIT},
      {"mp3", 3, 0},              {"aac", 3, 0},
  };
  for (const auto& f : kFormats) {
    // Only the keyword's length is compared, so anything may follow it.
    if (std::strncmp(name, f.keyword, f.len) != 0) continue;
    if (!f.code && !names_compressed) break;  // a word like any other it does not know
    if (!f.code) {
      tell(out, Cause::kNotCompiled, f.keyword);
      return;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      pending_format_ = f.code;
    }
    tell(out, Cause::kFormatSet, name);
    return;
  }
  // The format in use stays.
  tell(out, Cause::kFormatRefused, name);
}

SenderCore::Info SenderCore::info() const {
  // Reads the tag, so a change still pending does not show. The frame size is that of the last
  // packet given to a socket, 0 before the first.
  std::lock_guard<std::mutex> g(lock_);
  return {format_symbol(tag_.format), tag_.channels, tag_.framesize,
          bitrate_kbps(tag_.channels, samplerate_, tag_.format), host_};
}

// ---- DSP ----

void SenderCore::set_samplerate(float sr) {
  std::lock_guard<std::mutex> g(lock_);
  samplerate_ = truncated_samplerate(sr);
}

void SenderCore::set_default_port(int port) {
  std::lock_guard<std::mutex> g(lock_);
  default_port_ = port;
}

int SenderCore::blocksize() const {
  std::lock_guard<std::mutex> g(lock_);
  return blocksize_;
}

void SenderCore::perform(int n, const float* const* in, SenderHost& out) {
  bool failed = false;
  enum { kNothing, kRefusedNow, kThroughAgain } note = kNothing;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A new block size starts the packet over, and blocks gathered so far are dropped. n must pass
    // block_size_ok(): 32 frames into a packet of 128 makes 4 blocks, with block_index_ running
    // from 0 to 3.
    if (n != blocksize_) {
      blocksize_ = n;
      block_index_ = 0;
      blocks_per_packet_ = frames_per_packet_ / n;
    }
    const int ch = tag_.channels;  // never above ninlets_
    // With 64 frames, 2 channels and 4 bytes a sample, the second block starts at 1 * 64 * 2 * 4 =
    // 512.
    const size_t offset = static_cast<size_t>(block_index_) * n * ch * bytes_per_sample(tag_.format);
    encode_block(tag_.format, in, ch, n, payload_.data() + offset);
    if (block_index_ < blocks_per_packet_ - 1) {
      block_index_++;
      return;
    }
    // Packets are counted with or without a link; connect() sets the count back to 0.
    packet_count_++;
    block_index_ = 0;
    if (sock_ >= 0) {
      tag_.counter = number_from_ ? *number_from_ : packet_count_;
      tag_.framesize = bytes_per_sample(tag_.format) * frames_per_packet_ * ch;
      int err = 0;
      if (const char* call = send_packet_locked(&err)) {
        // On a connected UDP socket a refusal can belong to an earlier datagram, so sends may
        // succeed between two refusals. Each refusal therefore resets through_, and only an
        // unbroken run of resume_packets() sends ends the state. Only the first refusal of a run
        // is recorded and reported.
        if (keep_ && plat::connection_refused(err)) {
          through_ = 0;
          if (!refused_) {
            refused_ = true;
            refused_call_ = call;
            refused_err_ = err;
            note = kRefusedNow;
          }
        } else {
          failed = fail_locked(call, err);
        }
      } else if (refused_ && ++through_ >= resume_packets()) {
        refused_ = false;
        note = kThroughAgain;
      }
    }
    // Between packets is the only point where the layout may change: all blocks of one packet
    // share the channel count and sample size that its tag announces.
    if (!failed) {
      if (pending_channels_ != tag_.channels) tag_.channels = static_cast<int8_t>(pending_channels_);
      if (pending_format_ != tag_.format) tag_.format = static_cast<int8_t>(pending_format_);
    }
  }
  if (failed && !out.defer_failure()) report_failure(out);
  if (note != kNothing && !out.defer_refusal(note == kRefusedNow))
    report_refusal(out, note == kRefusedNow);
}

const char* SenderCore::send_packet_locked(int* err) {
  if (plat::send_packet(sock_, &tag_, sizeof tag_) < 0) {
    *err = plat::last_error();
    return "send tag";
  }
  // A send that took every byte asked of it succeeded, an empty payload (channels 0)
  // included. With an mtu the payload goes in pieces that a receiver reads on from where
  // the last one ended.
  const size_t len = static_cast<size_t>(tag_.framesize);
  const size_t piece = mtu_ > 0 ? static_cast<size_t>(mtu_) : len;
  size_t at = 0;
  // The body runs at least once, so an empty payload still goes out as one empty datagram. An mtu
  // of 1000 splits 1024 bytes into 1000 and 24.
  do {
    const size_t k = std::min(piece, len - at);
    // A short send may set no error; clearing it first keeps an older one from being reported in
    // its place.
    plat::set_last_error(0);
    if (plat::send_packet(sock_, payload_.data() + at, k) != static_cast<ssize_t>(k)) {
      *err = plat::last_error();
      return "send data";
    }
    at += k;
  } while (at < len);
  return nullptr;
}

// At 44100 Hz and 128 frames this is 88200 / 128 = 689 whole packets, plus 1, so 690. The caller
// holds lock_, which guards samplerate_.
int SenderCore::resume_packets() const {
  const int sr = samplerate_ > 0 ? samplerate_ : 44100;
  return static_cast<int>(kResumeSeconds * sr / frames_per_packet_) + 1;
}

void SenderCore::report_refusal(SenderHost& out, bool refused) {
  if (refused) {
    const char* call;
    int err;
    {
      std::lock_guard<std::mutex> g(lock_);
      call = refused_call_;
      err = refused_err_;
    }
    const double now = seconds_now();
    // A run that starts 4 seconds after the last posted refusal gets no line, yet the outlet still
    // goes to 0. The flag also decides whether the end of the run is posted, so the two lines come
    // in pairs.
    refusal_said_ = now - refusal_said_at_ >= kRefusalQuiet;
    if (refusal_said_) {
      refusal_said_at_ = now;
      char text[96];
      tell(out, Cause::kSendRefusedKept, call, plat::error_text(err, text, sizeof text), err);
    }
    out.state(0);
    return;
  }
  if (refusal_said_) tell(out, Cause::kSendsThrough);
  refusal_said_ = false;
  out.state(1);
}

void SenderCore::mtu(float bytes, SenderHost& out) {
  // NaN fails every comparison here and is refused.
  const bool ok = bytes == 0 || (bytes >= kMinMtu && bytes <= kMaxMtu);
  if (!ok) {
    tell(out, Cause::kMtuRefused, static_cast<double>(bytes), kMinMtu, kMaxMtu);
    return;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    mtu_ = static_cast<int>(bytes);
  }
  if (bytes == 0)
    tell(out, Cause::kMtuOff);
  else
    tell(out, Cause::kMtuSet, static_cast<int>(bytes));
}

void SenderCore::keep(float f, SenderHost& out) {
  {
    std::lock_guard<std::mutex> g(lock_);
    keep_ = f != 0;
  }
  tell(out, f != 0 ? Cause::kKeepOn : Cause::kKeepOff);
}

// Closing and reporting are left to report_failure(), outside the lock. With sock_ at -1, later
// packets are assembled but not sent. Only the label's pointer is kept, so it must be a string
// literal.
bool SenderCore::fail_locked(const char* label, int err) {
  failed_sock_ = sock_;
  sock_ = -1;
  connected_ = false;
  failed_call_ = label;
  failed_err_ = err;
  return true;
}

bool SenderCore::report_failure(SenderHost& out) {
  const char* label;
  int err;
  {
    std::lock_guard<std::mutex> g(lock_);
    // failed_sock_ doubles as the flag for a waiting failure, so a second call finds nothing and
    // reports nothing.
    if (failed_sock_ < 0) return false;
    plat::close_socket(failed_sock_);
    failed_sock_ = -1;
    label = failed_call_;
    err = failed_err_;
  }
  char text[96];
  tell(out, Cause::kSocketCall, label, plat::error_text(err, text, sizeof text), err);
  out.state(0);
  return true;
}

// ---- connection worker ----

void SenderCore::worker_main() {
  try {
    std::string host;
    int port;
    {
      std::lock_guard<std::mutex> g(lock_);
      host = host_;
      port = port_;
    }
    // Clearing worker_ lets the next connect start. It takes lock_, so it must be called without
    // it.
    auto give_up = [this](int fd) {
      if (fd >= 0) plat::close_socket(fd);
      std::lock_guard<std::mutex> g(lock_);
      worker_ = false;
    };
    int fd = plat::open_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      int err = plat::last_error();
      queue_line(Cause::kConnectFailed, host.c_str(), port);
      queue_socket_error("socket", err);
      give_up(-1);
      handover_.wake();
      return;
    }
    in_addr addr{};
    const bool resolved = resolver_(host, &addr);
    // Tested right after the lookup, the step that can block for long, and before its result is
    // looked at, so that a stopped core queues no line.
    if (stop_.stopped()) {
      give_up(fd);
      return;
    }
    if (!resolved) {
      queue_line(Cause::kBadHost);
      give_up(fd);
      handover_.wake();
      return;
    }
    if (!plat::raise_send_priority(fd, 6)) queue_line(Cause::kNoPriority);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = addr;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    // Connecting a UDP socket sends nothing: it fixes the destination, and success does not mean
    // that a receiver is there.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) {
      queue_socket_error("connecting stream socket", plat::last_error());
      give_up(fd);
      handover_.wake();
      return;
    }
    // Queued before the result is published, so a drain() that sees the result has this line as
    // well and says it before the 1.
    queue_line(Cause::kConnected, host.c_str(), port);
    {
      std::lock_guard<std::mutex> g(lock_);
      // worker_ stays true until drain() takes the socket, so a connect in between is answered as
      // already connecting.
      pending_sock_ = fd;
      connected_ = true;
      result_pending_ = true;
    }
    handover_.wake();
  } catch (...) {
    // An exception leaving a thread's function would end the whole process.
    std::lock_guard<std::mutex> g(lock_);
    worker_ = false;
  }
}

void SenderCore::drain(SenderHost& out) {
  // Cleared before the queue is read: a wake-up that comes after this leaves the descriptor
  // signalled for another drain().
  handover_.clear();
  report_failure(out);
  std::vector<Said> lines;
  bool report = false;
  bool connected = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    lines.swap(queue_);
    if (result_pending_) {
      result_pending_ = false;
      worker_ = false;
      report = true;
      // A disconnect while the result waited has closed the socket and cleared connected_, so
      // sock_ becomes -1 here and 0 is reported.
      connected = connected_;
      sock_ = pending_sock_;
      pending_sock_ = -1;
      refused_ = false;
      refusal_said_ = false;
    }
  }
  for (const Said& l : lines) out.say(l.cause, l.text.c_str());
  if (report) out.state(connected ? 1 : 0);
}

// Already true once the worker has connected, even before drain() lets perform() send.
bool SenderCore::connected() const {
  std::lock_guard<std::mutex> g(lock_);
  return connected_;
}
bool SenderCore::worker_running() const {
  std::lock_guard<std::mutex> g(lock_);
  return worker_;
}
int SenderCore::packet_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return packet_count_;
}

}  // namespace vash
