/*
 * Carries the line-based talk between two peers that agree on a port, and the heartbeat that
 * follows. LineReader::feed and the two timed functions turn a non-blocking read or send into
 * waits that a StopToken can end, and Dialogue adds the time limits, the console lines and the
 * last line heard. client_dialogue and server_dialogue are the two ends of one exchange: start
 * word, optional proof of the secret, sample rate, then port proposals until one is accepted.
 * Their say and hear calls must mirror each other, so a step changed on one side has to change on
 * the other. Once a port is agreed, client_heartbeat asks and server_heartbeat answers.
 */
#include "seek_negotiation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "any_addr.h"
#include "socklib.h"

namespace vash {
namespace seek {

// ---- reading and writing lines ----

void LineReader::reset() {
  // feed() leaves the finished line and its counts in place, so a reader must be reset before its
  // next line or the new characters are appended to the old ones.
  buf_[0] = '\0';
  stored_ = 0;
  raw_ = 0;
}

// Returns the line's length, kMore when the socket has nothing more for now, kEnd on a close or an
// error, or kTooLong. A partial line stays in the reader across kMore, so the caller waits and
// calls again with the same reader.
int LineReader::feed(int fd, unsigned count) {
  if (count > static_cast<unsigned>(kLineMax)) count = kLineMax;
  for (;;) {
    // Look first, then take exactly what belongs to this line.
    char peek[512];
    ssize_t n = plat::recv_now(fd, peek, sizeof peek, true);
    const int err = n < 0 ? plat::last_error() : 0;
    if (n < 0 && plat::interrupted(err)) continue;
    if (n < 0 && plat::would_block(err)) return kMore;
    if (n <= 0) return kEnd;
    ssize_t take = n;
    bool done = false, too_long = false;
    for (ssize_t i = 0; i < n; i++) {
      const char c = peek[i];
      if (c == '\n') {
        take = i + 1;
        done = true;
        break;
      }
      // Lines here end in "\n\r", so the '\r' is still in the socket after its line was taken and
      // is dropped at the start of the next. From "NEGOOK\n\r" seven bytes are taken and six
      // stored; the eighth waits for the next call.
      if (c == '\r') continue;
      // Tested only for a character that would be stored, so a line of exactly `count` characters
      // still passes when its newline follows.
      if (stored_ >= count) {
        too_long = true;
        break;
      }
      buf_[stored_++] = c;
    }
    buf_[stored_] = '\0';
    if (too_long) return kTooLong;
    // Takes the bytes just looked at out of the socket. Their characters are already in buf_, so
    // `peek` can serve as scratch space.
    for (ssize_t got = 0; got < take;) {
      ssize_t r = plat::recv_now(fd, peek, static_cast<size_t>(take - got));
      if (r < 0 && plat::interrupted(plat::last_error())) continue;
      if (r <= 0) return kEnd;  // what was looked at is there: only an error gets here
      got += r;
    }
    raw_ += static_cast<size_t>(take);
    if (done) return static_cast<int>(stored_);
    // Carriage returns are not stored and never trip the `count` test; this bound on raw bytes
    // ends a peer that sends them without a newline.
    if (raw_ > kRawLineMax) return kTooLong;
  }
}

namespace {

// Waits for `events` on fd, serving the side meanwhile: when its descriptor is readable,
// and once a second.
StopToken::Wait wait_with_side(int fd, short events, StopToken& tok, Ms left, const Side* side) {
  if (!side) return tok.wait_fd_for(fd, events, left);
  using SteadyClock = std::chrono::steady_clock;
  const auto end = SteadyClock::now() + left;
  for (;;) {
    plat::PollFd p[2] = {{fd, events, 0}, {side->fd, POLLIN, 0}};
    const auto now = SteadyClock::now();
    // Rounded up, so that a remainder below one millisecond still waits instead of counting as
    // timed out.
    auto now_left = std::chrono::ceil<Ms>(end - now);
    if (now_left <= Ms(0)) return StopToken::Wait::kTimedOut;
    // The wait ends when the side is next due. If it was served 300 ms ago and 5000 ms are left,
    // the tick is 700 ms; an overdue side gives 0 and is served at once.
    auto tick = std::chrono::ceil<Ms>(side->served + Ms(1000) - now);
    StopToken::Wait w = tok.wait_fds_for(p, 2, std::clamp(tick, Ms(0), std::min(now_left, Ms(1000))));
    if (w == StopToken::Wait::kStopped) return w;
    if (side->ready && (p[1].revents || SteadyClock::now() - side->served >= Ms(1000))) {
      side->ready();
      side->served = SteadyClock::now();
    }
    // A wake-up may have been for the side's descriptor or the tick alone; only an event on `fd`
    // itself ends the wait, otherwise the loop goes on with the time left.
    if (w == StopToken::Wait::kReady && p[0].revents) return w;
  }
}

}  // namespace

// Returns the length, -1 on a close, an error or a stop, -2 when the time is up, -3 for a line too
// long. `limit` covers the whole line, so single bytes trickling in do not extend it. `str` needs
// room for `count` + 1 characters and is written only on success.
int read_line_within(int fd, char* str, unsigned count, StopToken& tok, Ms limit,
                     const Side* side) {
  const auto end = std::chrono::steady_clock::now() + limit;
  LineReader r;
  for (;;) {
    int n = r.feed(fd, count);
    if (n == LineReader::kMore) {
      auto left = std::chrono::ceil<Ms>(end - std::chrono::steady_clock::now());
      StopToken::Wait w = wait_with_side(fd, POLLIN, tok, left, side);
      if (w == StopToken::Wait::kTimedOut) return -2;
      if (w == StopToken::Wait::kStopped) return -1;
      continue;
    }
    if (n == LineReader::kTooLong) return -3;
    if (n < 0) return -1;
    if (count != 0) memcpy(str, r.line(), static_cast<size_t>(n) + 1);
    return n;
  }
}

// True only when the whole text was handed to the socket within `limit`. After false, part of the
// line may have gone out, so the connection is no use for further lines. An empty text gives
// false.
bool write_within(int fd, const char* text, StopToken& tok, Ms limit, const Side* side) {
  const auto end = std::chrono::steady_clock::now() + limit;
  size_t len = strlen(text), off = 0;
  while (off < len) {
    ssize_t n = plat::send_now(fd, text + off, len - off);
    const int err = n < 0 ? plat::last_error() : 0;
    if (n < 0 && plat::interrupted(err)) continue;
    if (n < 0 && plat::would_block(err)) {
      auto left = std::chrono::ceil<Ms>(end - std::chrono::steady_clock::now());
      if (wait_with_side(fd, POLLOUT, tok, left, side) != StopToken::Wait::kReady) return false;
      continue;
    }
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return len > 0;
}

// ---- the dialogue helper ----

Dialogue::Dialogue(int fd, StopToken& tok, Report report, const char* lost, Ms limit)
    : fd_(fd), tok_(tok), report_(std::move(report)), lost_(lost), limit_(limit) {
  tok_.watch(fd_);
}

// The descriptor is not closed here. Its owner should close it only after the Dialogue is gone, or
// the token would still watch a number the system may have given to another connection.
Dialogue::~Dialogue() { tok_.unwatch(fd_); }

// After a stop the connection fails by our own doing, so nothing is reported then.
void Dialogue::report(const char* text) const {
  if (!tok_.stopped() && report_) report_(text);
}

// Hands in a line that was read before the dialogue began; the next hear() returns it without
// touching the socket or the clock.
void Dialogue::hold(const char* line) {
  snprintf(line_, sizeof line_, "%s", line ? line : "");
  held_ = true;
}

void Dialogue::set_deadline(std::chrono::steady_clock::time_point end, Ms span) {
  deadline_on_ = true;
  deadline_ = end;
  span_ = span;
}

// A maximum of zero or less means no limit. With a maximum of 3, two refused proposals return true
// and the third reports and returns false.
bool Dialogue::count_proposal() {
  if (max_proposals_ <= 0 || ++proposals_ < max_proposals_) return true;
  char text[96];
  snprintf(text, sizeof text, "vashseek: no port agreed after %d proposals, connection closed",
           max_proposals_);
  report(text);
  return false;
}

bool Dialogue::out_of_time() const {
  return deadline_on_ && std::chrono::steady_clock::now() >= deadline_;
}

// The shorter of the per-step limit and the time left to the deadline. With a limit of 10 s and 4
// s left it gives 4 s and sets the flag; with 12 s left it gives 10 s and hear() blames the peer's
// silence instead.
Ms Dialogue::allowance(bool* by_deadline) const {
  *by_deadline = false;
  if (!deadline_on_) return limit_;
  auto left = std::chrono::ceil<Ms>(deadline_ - std::chrono::steady_clock::now());
  if (left >= limit_) return limit_;
  *by_deadline = true;
  return left > Ms(0) ? left : Ms(0);
}

bool Dialogue::say(const char* text, const char* fail) {
  bool by_deadline;
  if (write_within(fd_, text, tok_, allowance(&by_deadline), side_)) return true;
  if (fail) report(fail);
  return false;
}

// Leaves the next line in line_ for heard() and line(). On failure it has already reported the
// cause, so callers just return.
bool Dialogue::hear(const char* lost) {
  if (held_) {
    held_ = false;
    return true;
  }
  bool by_deadline;
  const Ms allowed = allowance(&by_deadline);
  // A peer that keeps lines coming still ends at the deadline.
  const int r = by_deadline && allowed <= Ms(0)
                    ? -2
                    : read_line_within(fd_, line_, kLineMax, tok_, allowed, side_);
  if (r >= 0) return true;
  // Emptied so that a later heard() cannot match the line before.
  line_[0] = '\0';
  silent_ = r == -2;
  char text[96];
  if (silent_ && by_deadline) {
    snprintf(text, sizeof text, "vashseek: negotiation not done within %g s, connection closed",
             std::chrono::duration<double>(span_).count());
    report(text);
  } else if (silent_) {
    snprintf(text, sizeof text, "vashseek: peer sent nothing for %g s, connection closed",
             std::chrono::duration<double>(limit_).count());
    report(text);
  } else if (r == -3) {
    snprintf(text, sizeof text,
             "vashseek: peer sent a line longer than %d characters, connection closed", kLineMax);
    report(text);
  } else {
    report(lost ? lost : lost_);
  }
  return false;
}

bool Dialogue::expect(const std::string& kw, const char* wrong) {
  if (!hear()) return false;
  if (heard(kw)) return true;
  report(wrong);
  return false;
}

// Finds the word anywhere in the line, which is why numbers are compared through leading_int
// instead.
bool Dialogue::heard(const std::string& kw) const { return strstr(line_, kw.c_str()) != nullptr; }

std::string number_line(int n) {
  char out[32];
  snprintf(out, sizeof out, "%d\n\r", n);
  return out;
}

// Returns 0 when the port could be bound, -1 when bind failed, -2 when closing failed and -3
// without a socket; in that last case *bind_errno is not written, so callers set it first. The
// port is only tried, not kept.
int test_bind(uint16_t port, int* bind_errno) {
  int t = plat::open_socket(AF_INET, SOCK_STREAM, 0);
  if (t < 0) return -3;
  sockaddr_in a = any_addr(port);
  int b = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
  *bind_errno = b < 0 ? plat::last_error() : 0;
  if (plat::close_socket(t) < 0) return -2;
  return b;
}

// ---- the proof of the secret ----

namespace {

constexpr char kAuthWord[] = "NEGOAUTH ";
constexpr char kProofWord[] = "NEGOPROOF ";

// "NEGOAUTH <nonce>" (the client's challenge) or, with `mac`, "NEGOAUTH <nonce> <mac>" (the
// server's answer), exactly.
bool parse_auth(const char* line, unsigned char nonce[kNonceBytes], unsigned char* mac) {
  // The length is checked before anything else, so the fixed offsets below stay inside the line.
  const size_t w = sizeof kAuthWord - 1, nh = 2 * kNonceBytes, mh = 2 * kMacBytes;
  const size_t want = w + nh + (mac ? 1 + mh : 0);
  if (strlen(line) != want || strncmp(line, kAuthWord, w) != 0) return false;
  if (!from_hex(line + w, kNonceBytes, nonce)) return false;
  if (!mac) return true;
  return line[w + nh] == ' ' && from_hex(line + w + nh + 1, kMacBytes, mac);
}

// "NEGOPROOF <mac>", exactly.
bool parse_proof(const char* line, unsigned char mac[kMacBytes]) {
  const size_t w = sizeof kProofWord - 1;
  return strlen(line) == w + 2 * kMacBytes && strncmp(line, kProofWord, w) == 0 &&
         from_hex(line + w, kMacBytes, mac);
}

std::string auth_line(const unsigned char nonce[kNonceBytes], const unsigned char* mac) {
  std::string s = kAuthWord + to_hex(nonce, kNonceBytes);
  if (mac) s += " " + to_hex(mac, kMacBytes);
  return s + "\n\r";
}

// The client's part: challenge the server, check its answer, prove the key in turn.
bool client_proves(Dialogue& d, const Trust& t) {
  unsigned char nc[kNonceBytes], ns[kNonceBytes], got[kMacBytes], want[kMacBytes];
  // A fresh nonce per dialogue ties the server's answer to this exchange; one recorded earlier
  // does not fit.
  random_nonce(nc);
  if (!d.say(auth_line(nc, nullptr).c_str(), "vashseek: could not start negotiation with peer"))
    return false;
  if (!d.hear()) return false;
  if (!parse_auth(d.line(), ns, got)) {
    // `refused` gets false when no well-formed proof came and true when one came but did not match
    // the key.
    if (t.refused) t.refused(false);
    return false;
  }
  negotiation_mac(t.key, true, nc, ns, t.ends, want);
  if (!same_mac(got, want)) {
    if (t.refused) t.refused(true);
    return false;
  }
  // The flag separates the server's code (true) from the client's (false), so neither side can
  // send back the code it received as its own. The client's goes out only after the server's has
  // been checked.
  negotiation_mac(t.key, false, nc, ns, t.ends, want);
  const std::string proof = kProofWord + to_hex(want, kMacBytes) + "\n\r";
  return d.say(proof.c_str(), "vashseek: could not start negotiation with peer");
}

// The server's part: answer the client's challenge with a challenge of its own and the
// proof, then check the client's proof. A peer that fails is refused with NEGOFAIL.
bool server_proves(Dialogue& d, const Trust& t) {
  unsigned char nc[kNonceBytes], ns[kNonceBytes], got[kMacBytes], want[kMacBytes];
  // Tells the peer first, then the record, and returns false so that each failing check can return
  // it directly.
  auto refuse = [&](bool wrong) {
    d.say("NEGOFAIL\n\r", nullptr);
    if (t.refused) t.refused(wrong);
    return false;
  };
  if (!d.hear()) return false;
  if (!parse_auth(d.line(), nc, nullptr)) return refuse(false);
  random_nonce(ns);
  negotiation_mac(t.key, true, nc, ns, t.ends, want);
  if (!d.say(auth_line(ns, want).c_str(), "could not send ACK")) return false;
  if (!d.hear()) return false;
  if (!parse_proof(d.line(), got)) return refuse(false);
  negotiation_mac(t.key, false, nc, ns, t.ends, want);
  if (!same_mac(got, want)) return refuse(true);
  return true;
}

}  // namespace

// ---- the client ----

int client_dialogue(Dialogue& d, int own_sr, const Trust* trust) {
  // Returns the agreed port, kPeerBusy when the server refused at the start word, or -1 for other
  // endings. A busy peer gets no console line here.
  static const std::string ack = keyword("NEGOACK\n\r");
  static const std::string ok = keyword("NEGOOK\n\r");
  static const std::string fail = keyword("NEGOFAIL\n\r");
  if (!d.say("NEGOSTART\n\r", "vashseek: could not start negotiation with peer")) return -1;
  if (!d.hear()) return -1;
  if (!d.heard(ack)) {
    if (d.heard(fail)) return kPeerBusy;
    d.report("vashseek: ACK error");
    return -1;
  }
  if (trust && trust->key.on() && !client_proves(d, *trust)) return -1;
  if (!d.say(number_line(own_sr).c_str(), "vashseek: could not negotiate SR with peer")) return -1;
  if (!d.expect(ok, "vashseek: SR not accepted")) return -1;
  while (!d.token().stopped()) {
    const int p = draw_port();
    int bind_err = 0;
    int b = test_bind(static_cast<uint16_t>(p), &bind_err);
    // A port in use on this host, or one that could not be tested, is not proposed to the peer.
    if (b <= -2 || (b < 0 && bind_err == EADDRINUSE)) {
      // Draw again; the pause keeps a host with nearly every port taken from spinning.
      if (!d.token().sleep_for(Ms(10))) return -1;
      // This path exchanges nothing with the peer, so without the check a run of busy ports would
      // outlast the deadline.
      if (d.out_of_time()) {
        d.hear();  // gives up at once, reporting the deadline
        return -1;
      }
      continue;
    }
    if (!d.say(number_line(p).c_str(), "vashseek: could not negotiate port with peer")) return -1;
    if (!d.hear()) return -1;
    if (d.heard(ok)) return p;
    d.report("vashseek: PORT not accepted");
    if (!d.count_proposal()) return -1;
  }
  return -1;
}

// The client sets the pace. `linked` is asked before each round, and `period` has to stay below
// the server's silence limit or the server takes the pause for a dead peer. A wrong answer is
// reported but does not end the link.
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

ServerResult server_dialogue(Dialogue& d, int own_sr, const Trust* trust, const Admit* admit) {
  static const std::string start = keyword("NEGOSTART\n\r");
  const ServerResult failed{ServerResult::kFailed, 0};
  const bool proving = trust && trust->key.on();
  // The refused line is all a refused client gets; whether it arrives changes nothing.
  auto refuse = [&] {
    d.say("NEGOFAIL\n\r", nullptr);
    return ServerResult{ServerResult::kRefused, 0};
  };
  // A silent first peer has had its time already: the next one is served at once.
  if (!d.hear()) return d.silent() ? failed : ServerResult{ServerResult::kFirstLost, 0};
  if (!d.heard(start)) {
    d.report("START error");
    return failed;
  }
  // Without a secret this one call commits the object. With one it only asks, with false, so that
  // an unproven peer holds nothing; the committing call follows the proof.
  if (admit && !(*admit)(!proving)) return refuse();
  if (!d.say("NEGOACK\n\r", "could not send ACK")) return failed;
  if (proving) {
    if (!server_proves(d, *trust)) return failed;
    // Asked again because the object may have taken up another peer while the proof was running.
    if (admit && !(*admit)(true)) return refuse();
  }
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
      // The client has tried the port p on its own host; this side needs the next one. For a
      // proposal of 6000, 6001 is tried here.
      b = test_bind(static_cast<uint16_t>(p + 1), &bind_err);
      if (b == -3) d.report("vashseek: port negotiation socket error\n");
    }
    // Any other result, a socket error included, is answered as a busy port, and the client may
    // propose again.
    if (b == 0) {
      if (!d.say("NEGOOK\n\r", "could not send OK")) return failed;
      // The result is the proposed port itself, not the one above it that was tested.
      return {ServerResult::kAgreed, p};
    }
    // A refusal that cannot be sent ends the dialogue without a line.
    if (!d.say("NEGOFAIL\n\r", nullptr)) return failed;
    if (!d.count_proposal()) return failed;
  }
}

// Has no end of its own: it runs until a line fails to come or an answer cannot be sent, which a
// stop brings about too. Even an unexpected line is answered, so one odd message does not cost the
// link.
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
