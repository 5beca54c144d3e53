#include "sender_core.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vash {

std::atomic<int> SenderCore::live_{0};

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

int SenderCore::clamp_inlets(float f) {
  if (!(f >= 1)) return 1;  // also NaN
  if (f >= 32) return 32;
  return static_cast<int>(f);
}

SenderCore::SenderCore(int ninlets, int frames_per_packet, const char* prefix, Resolver resolver)
    : prefix_(prefix),
      resolver_(std::move(resolver)),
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

SenderCore::~SenderCore() {
  if (sock_ >= 0) close(sock_);
  if (pending_sock_ >= 0) close(pending_sock_);
  live_--;
}

void SenderCore::queue_line(bool is_error, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(lock_);
  queue_.push_back({is_error, buf});
}

void SenderCore::format_socket_error(char* dst, size_t len, const char* label, int err) const {
  char text[96];
  // GNU strerror_r: returns the text, which may or may not live in `text`.
  const char* s = strerror_r(err, text, sizeof text);
  snprintf(dst, len, "%s: %s: %s (%d)", prefix_.c_str(), label, s, err);
}

bool SenderCore::close_locked() {
  // A link the worker made but Pd has not been told of yet closes too; drain() then reports 0.
  int& fd = sock_ >= 0 ? sock_ : pending_sock_;
  if (fd < 0) return false;
  close(fd);
  fd = -1;
  connected_ = false;
  return true;
}

// ---- messages ----

void SenderCore::connect(const char* host, float port, SenderHost& out) {
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (worker_) {
      refusal = "already trying to connect";
    } else if (sock_ >= 0) {
      refusal = "already connected";
    } else {
      host_ = (host && *host) ? host : "localhost";
      int p = std::isfinite(port) && std::fabs(port) < 2147483647.0f ? static_cast<int>(port) : 0;
      port_ = p ? p : default_port_;
      packet_count_ = 0;
      worker_ = true;
      try {
        std::thread(&SenderCore::worker_main, shared_from_this()).detach();
      } catch (...) {
        worker_ = false;
        refusal = "could not start the connection worker";
      }
    }
  }
  if (refusal) {
    char line[128];
    snprintf(line, sizeof line, "%s: %s", prefix_.c_str(), refusal);
    out.post(line);
  }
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
  if (!(n >= 0 && n <= kMaxChannels)) return;
  int count = static_cast<int>(n);
  // The assembly reads only the inlets this object has: a larger count is clamped to them.
  if (count > ninlets_) count = ninlets_;
  {
    std::lock_guard<std::mutex> g(lock_);
    pending_channels_ = count;
  }
  char line[96];
  snprintf(line, sizeof line, "%s: channels set to %d", prefix_.c_str(), count);
  out.post(line);
}

void SenderCore::format(const char* name, SenderHost& out) {
  static const struct {
    const char* keyword;
    size_t len;
    int code;  // 0: refused
    const char* refusal;
  } kFormats[] = {
      {"float", 5, FORMAT_FLOAT, nullptr},
      {"16bit", 5, FORMAT_16BIT, nullptr},
      {"8bit", 4, FORMAT_8BIT, nullptr},
      {"mp3", 3, 0, "not compiled with mp3 support"},
      {"aac", 3, 0, "not compiled with aac support"},
  };
  char line[320];
  for (const auto& f : kFormats) {
    if (std::strncmp(name, f.keyword, f.len) != 0) continue;
    if (!f.code) {
      snprintf(line, sizeof line, "%s: %s", prefix_.c_str(), f.refusal);
      out.error(line);
      return;
    }
    std::lock_guard<std::mutex> g(lock_);
    pending_format_ = f.code;
    break;
  }
  snprintf(line, sizeof line, "%s: format set to %s", prefix_.c_str(), name);
  out.post(line);
}

SenderCore::Info SenderCore::info() const {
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
  {
    std::lock_guard<std::mutex> g(lock_);
    if (n != blocksize_) {
      blocksize_ = n;
      block_index_ = 0;
      blocks_per_packet_ = frames_per_packet_ / n;
    }
    const int ch = tag_.channels;  // never above ninlets_
    const size_t offset = static_cast<size_t>(block_index_) * n * ch * bytes_per_sample(tag_.format);
    encode_block(tag_.format, in, ch, n, payload_.data() + offset);
    if (block_index_ < blocks_per_packet_ - 1) {
      block_index_++;
      return;
    }
    packet_count_++;
    block_index_ = 0;
    if (sock_ >= 0) {
      tag_.counter = number_from_ ? *number_from_ : packet_count_;
      tag_.framesize = bytes_per_sample(tag_.format) * frames_per_packet_ * ch;
      if (send(sock_, &tag_, sizeof tag_, MSG_NOSIGNAL) < 0) {
        format_socket_error(send_error_, sizeof send_error_, "send tag", errno);
        failed = true;
      } else {
        // A send that took every byte asked of it succeeded, an empty payload (channels 0)
        // included.
        const size_t len = static_cast<size_t>(tag_.framesize);
        errno = 0;
        if (send(sock_, payload_.data(), len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
          format_socket_error(send_error_, sizeof send_error_, "send data", errno);
          failed = true;
        }
      }
    }
    if (!failed) {
      if (pending_channels_ != tag_.channels) tag_.channels = static_cast<int8_t>(pending_channels_);
      if (pending_format_ != tag_.format) tag_.format = static_cast<int8_t>(pending_format_);
    }
  }
  if (failed) {
    out.post(send_error_);
    disconnect(out);
  }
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
    auto give_up = [this](int fd) {
      if (fd >= 0) close(fd);
      std::lock_guard<std::mutex> g(lock_);
      worker_ = false;
    };
    char line[320];
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      int err = errno;
      queue_line(false, "%s: connection to %s on port %d failed", prefix_.c_str(), host.c_str(),
                 port);
      format_socket_error(line, sizeof line, "socket", err);
      queue_line(false, "%s", line);
      give_up(-1);
      handover_.wake();
      return;
    }
    in_addr addr{};
    const bool resolved = resolver_(host, &addr);
    if (stop_.stopped()) {
      give_up(fd);
      return;
    }
    if (!resolved) {
      queue_line(false, "%s: bad host?", prefix_.c_str());
      give_up(fd);
      handover_.wake();
      return;
    }
    int prio = 6;
    if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio) != 0)
      queue_line(true, "%s: setsockopt(SO_PRIORITY) failed", prefix_.c_str());
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = addr;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) {
      format_socket_error(line, sizeof line, "connecting stream socket", errno);
      queue_line(false, "%s", line);
      give_up(fd);
      handover_.wake();
      return;
    }
    queue_line(false, "%s: connected host %s on port %d", prefix_.c_str(), host.c_str(), port);
    {
      std::lock_guard<std::mutex> g(lock_);
      pending_sock_ = fd;
      connected_ = true;
      result_pending_ = true;
    }
    handover_.wake();
  } catch (...) {
    std::lock_guard<std::mutex> g(lock_);
    worker_ = false;
  }
}

void SenderCore::drain(SenderHost& out) {
  handover_.clear();
  std::vector<ConsoleLine> lines;
  bool report = false;
  bool connected = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    lines.swap(queue_);
    if (result_pending_) {
      result_pending_ = false;
      worker_ = false;
      report = true;
      connected = connected_;
      sock_ = pending_sock_;
      pending_sock_ = -1;
    }
  }
  for (const ConsoleLine& l : lines) {
    if (l.is_error)
      out.error(l.text.c_str());
    else
      out.post(l.text.c_str());
  }
  if (report) out.state(connected ? 1 : 0);
}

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
