// The negotiation seen from outside, for the two fuzz targets that play one side against a
// scripted peer: a socket pair whose far end has sent the script and closed its sending
// direction, the script as the lines a 255-character reader takes from it, and the lines
// the side under test wrote back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_util.h"

namespace vfuzz {

// One line as the dialogue reads it: at most 255 characters, CRs dropped, up to the first
// NUL as the keyword tests see it; `longer` when the line had more than 255 characters.
struct Line {
  std::string text;
  bool longer;
};

inline std::vector<Line> script_lines(const std::vector<uint8_t>& s) {
  std::vector<Line> out;
  std::string cur;
  size_t chars = 0;
  for (uint8_t c : s) {
    if (c == '\n') {
      out.push_back({std::string(cur.c_str()), chars > 255});
      cur.clear();
      chars = 0;
    } else if (c != '\r') {
      if (chars < 255) cur += static_cast<char>(c);
      chars++;
    }
  }
  return out;  // a last line without its newline is never read whole
}

inline bool has(const Line& l, const char* kw) { return l.text.find(kw) != std::string::npos; }

// The line's leading decimal integer (after blanks, with a sign), 0 when none, clamped.
inline long leading(const std::string& s) {
  long v = std::strtol(s.c_str(), nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v;
}

class ScriptedPeer {
 public:
  // `script`: what the peer sends before it closes its sending direction.
  explicit ScriptedPeer(const std::vector<uint8_t>& script) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) {
      sv_[0] = sv_[1] = -1;
      return;
    }
    int big = 1 << 20;
    setsockopt(sv_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(sv_[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    fcntl(sv_[1], F_SETFL, O_NONBLOCK);
    size_t off = 0;
    while (off < script.size()) {
      ssize_t w = write(sv_[1], script.data() + off, script.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    whole_ = off == script.size();
    shutdown(sv_[1], SHUT_WR);
    fcntl(sv_[1], F_SETFL, 0);
    // What the side under test writes is taken as it comes, so that no write of it can block.
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = recv(sv_[1], buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~ScriptedPeer() {
    finish();
    if (sv_[0] >= 0) close(sv_[0]);
    if (sv_[1] >= 0) close(sv_[1]);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool ok() const { return sv_[0] >= 0 && whole_; }
  // The end the side under test talks on.
  int fd() const { return sv_[0]; }

  // Everything the side under test wrote (it is done writing), as lines ended by LF CR;
  // fails on bytes that do not end a line that way.
  std::vector<std::string> written() {
    finish();
    const std::string& all = all_;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find("\n\r", at);
      VFUZZ_CHECK(end != std::string::npos, "written bytes do not end with LF CR: '%s'",
                  all.substr(at, 40).c_str());
      lines.push_back(all.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

 private:
  void finish() {
    if (!reader_.joinable()) return;
    shutdown(sv_[0], SHUT_WR);
    reader_.join();
  }
  int sv_[2];
  bool whole_ = false;
  std::thread reader_;
  std::string all_;
};

}  // namespace vfuzz
