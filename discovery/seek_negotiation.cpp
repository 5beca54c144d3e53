#include "seek_negotiation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "socklib.h"

namespace vash {
namespace seek {

// ---- the dialogue helper ----

Dialogue::Dialogue(int fd, StopToken& tok, Report report, const char* lost, Ms limit)
    : fd_(fd), tok_(tok), report_(std::move(report)), lost_(lost), limit_(limit) {
  tok_.watch(fd_);
}

Dialogue::~Dialogue() { tok_.unwatch(fd_); }

void Dialogue::report(const char* text) const {
  if (!tok_.stopped() && report_) report_(text);
}

bool Dialogue::say(const char* text, const char* fail) {
  if (sockPuts(fd_, text) > 0) return true;
  if (fail) report(fail);
  return false;
}

bool Dialogue::hear(const char* lost) {
  const int r = read_line_within(fd_, line_, kLineMax, tok_, limit_);
  if (r >= 0) return true;
  line_[0] = '\0';
  silent_ = r == -2;
  if (silent_) {
    char text[96];
    snprintf(text, sizeof text, "vashseek: peer sent nothing for %g s, connection closed",
             std::chrono::duration<double>(limit_).count());
    report(text);
  } else {
    report(lost ? lost : lost_);
  }
  return false;
}

int read_line_within(int fd, char* str, unsigned count, StopToken& tok, Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  unsigned stored = 0;
  for (;;) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::ceil<Ms>(end - std::chrono::steady_clock::now());
      StopToken::Wait w = tok.wait_fd_for(fd, POLLIN, left);
      if (w == StopToken::Wait::kTimedOut) return -2;
      if (w == StopToken::Wait::kStopped) return -1;
      continue;
    }
    if (n <= 0) return -1;
    if (c == '\n') break;
    if (c == '\r') continue;
    if (stored < count) str[stored++] = c;  // past count: read and drop up to the newline
  }
  if (count != 0) str[stored] = '\0';
  return static_cast<int>(stored);
}

bool Dialogue::expect(const std::string& kw, const char* wrong) {
  if (!hear()) return false;
  if (heard(kw)) return true;
  report(wrong);
  return false;
}

bool Dialogue::heard(const std::string& kw) const { return strstr(line_, kw.c_str()) != nullptr; }

std::string number_line(int n) {
  char out[32];
  snprintf(out, sizeof out, "%d\n\r", n);
  return out;
}

int test_bind(uint16_t port, int* bind_errno) {
  int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (t < 0) return -3;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  int b = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
  *bind_errno = b < 0 ? errno : 0;
  if (close(t) < 0) return -2;
  return b;
}

// ---- the client ----

int client_dialogue(Dialogue& d, int own_sr) {
  static const std::string ack = keyword("NEGOACK\n\r");
  static const std::string ok = keyword("NEGOOK\n\r");
  if (!d.say("NEGOSTART\n\r", "vashseek: could not start negotiation with peer")) return -1;
  if (!d.expect(ack, "vashseek: ACK error")) return -1;
  if (!d.say(number_line(own_sr).c_str(), "vashseek: could not negotiate SR with peer")) return -1;
  if (!d.expect(ok, "vashseek: SR not accepted")) return -1;
  while (!d.token().stopped()) {
    const int p = draw_port();
    int bind_err = 0;
    int b = test_bind(static_cast<uint16_t>(p), &bind_err);
    if (b <= -2 || (b < 0 && bind_err == EADDRINUSE)) {
      // Draw again; the pause keeps a host with nearly every port taken from spinning.
      if (!d.token().sleep_for(Ms(10))) return -1;
      continue;
    }
    if (!d.say(number_line(p).c_str(), "vashseek: could not negotiate port with peer")) return -1;
    if (!d.hear()) return -1;
    if (d.heard(ok)) return p;
    d.report("vashseek: PORT not accepted");
  }
  return -1;
}

void client_heartbeat(Dialogue& d, Ms period, const std::function<bool()>& linked) {
  static const std::string fc_ack = keyword("FC_ACK\n\r");
  while (linked()) {
    if (!d.say("FC_CH\n\r", "vashseek: connection broke")) return;
    if (!d.hear("vashseek: peer died?")) return;
    if (!d.heard(fc_ack)) d.report("vashseek: ACK error: peer in bad state? will ignore");
    if (!d.token().sleep_for(period)) return;
  }
}

// ---- the server ----

ServerResult server_dialogue(Dialogue& d, int own_sr) {
  static const std::string start = keyword("NEGOSTART\n\r");
  const ServerResult failed{ServerResult::kFailed, 0};
  // A silent first peer has had its time already: the next one is served at once.
  if (!d.hear()) return d.silent() ? failed : ServerResult{ServerResult::kFirstLost, 0};
  if (!d.heard(start)) {
    d.report("START error");
    return failed;
  }
  if (!d.say("NEGOACK\n\r", "could not send ACK")) return failed;
  if (!d.hear()) return failed;
  // The rates must be equal, not merely one a part of the other's digits (8000 / 48000).
  if (leading_int(d.line()) != own_sr) {
    d.say("NEGOFAIL\n\r", nullptr);
    d.report("SR do not match, cannot connect");
    return failed;
  }
  if (!d.say("NEGOOK\n\r", "could not send OK")) return failed;
  for (;;) {
    if (!d.hear()) return failed;
    const int p = leading_int(d.line());
    // A proposal whose pair leaves the port range is refused like a busy port, untested.
    int b = -1;
    if (proposal_in_range(p)) {
      int bind_err = 0;
      b = test_bind(static_cast<uint16_t>(p + 1), &bind_err);
      if (b == -3) d.report("vashseek: port negotiation socket error\n");
    }
    if (b == 0) {
      if (!d.say("NEGOOK\n\r", "could not send OK")) return failed;
      return {ServerResult::kAgreed, p};
    }
    // A refusal that cannot be sent ends the dialogue without a line.
    if (!d.say("NEGOFAIL\n\r", nullptr)) return failed;
  }
}

void server_heartbeat(Dialogue& d) {
  static const std::string fc_ch = keyword("FC_CH\n\r");
  for (;;) {
    if (!d.hear("peer died?")) return;
    if (!d.heard(fc_ch)) d.report("ACK error: peer in bad state? will ignore");
    if (!d.say("FC_ACK\n\r", "could not check peer state")) return;
  }
}

}  // namespace seek
}  // namespace vash
