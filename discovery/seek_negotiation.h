// The negotiation on TCP port 8022, free of Pd and of the object record.
//
// Map: LineReader, one line taken in pieces as it arrives; Dialogue, the say/expect steps of
// one negotiation connection and its console lines; Trust, what a side with a secret brings
// to a dialogue; client_dialogue and server_dialogue, the two sides from the start line to
// an agreed port; client_heartbeat and server_heartbeat, what follows the agreement until
// the link breaks; test_bind, the check that a port is free. The object's threads
// (seek_core.h) open and close the connections, keep the peer slot and emit the outlet
// messages.
//
// Bounds on what a peer can cost: a line of more than 255 characters (or of more than
// kRawLineMax bytes with its carriage returns) ends the dialogue at once; every read and
// every write gives up after the dialogue's limit; a deadline, when set, bounds the whole
// dialogue.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>

#include "seek_texts.h"
#include "seek_trust.h"
#include "stop_token.h"

namespace vash {
namespace seek {

using Ms = std::chrono::milliseconds;

// Bytes of one line, carriage returns included, beyond which it is not a line of ours.
constexpr size_t kRawLineMax = 64 * 1024;
// Refused port proposals after which the object's dialogues give up (a real peer needs a
// few at most: only a port in use is refused).
constexpr int kMaxProposals = 64;

// Reads one line as sockGets does (up to LF, every CR dropped) without blocking, in as few
// calls as the bytes come in: what is there is looked at first and only the line itself is
// taken off the connection, so a following line stays for the next read.
class LineReader {
 public:
  enum { kEnd = -1, kTooLong = -3, kMore = -4 };
  // Takes what has arrived. The count stored (0..`count`) when the line is complete;
  // kMore when it is not yet; kEnd at the end of the stream or on an error; kTooLong once
  // it has more than `count` characters (nothing more is read then).
  int feed(int fd, unsigned count);
  // The line so far, NUL-terminated.
  const char* line() const { return buf_; }
  void reset();

 private:
  char buf_[kMessageSize] = {0};
  unsigned stored_ = 0;
  size_t raw_ = 0;
};

// Where a dialogue's console lines go.
using Report = std::function<void(const char* line)>;

// Another descriptor a dialogue's waits serve: `ready` runs whenever it is readable and at
// least once a second, however often the dialogue's own lines come (the negotiation server
// keeps its waiting room going that way).
struct Side {
  int fd;
  std::function<void()> ready;
  mutable std::chrono::steady_clock::time_point served{};  // when `ready` last ran
};

// One negotiation connection, seen as lines: each step of the protocol is one call. The
// connection is watched by the stop token while the dialogue lives (a stop wakes a blocked
// read or write); opening and closing it stays with the caller. Every read gives up after
// `limit`, reporting "vashseek: peer sent nothing for %g s, connection closed"; every write
// gives up after the same limit. A line longer than the buffer ends the dialogue, reported
// as "vashseek: peer sent a line longer than 255 characters, connection closed".
class Dialogue {
 public:
  // `lost` is the line reported when a read fails.
  Dialogue(int fd, StopToken& tok, Report report, const char* lost, Ms limit);
  ~Dialogue();
  Dialogue(const Dialogue&) = delete;
  Dialogue& operator=(const Dialogue&) = delete;

  // Sends `text`; when that fails, reports `fail` (none when null) and returns false.
  bool say(const char* text, const char* fail);
  // Reads one line into line(); when that fails, reports `lost` (the dialogue's own line
  // when null), or the give-up line when the time limit passed, and returns false.
  bool hear(const char* lost = nullptr);
  // The last failed read gave up because the peer was silent.
  bool silent() const { return silent_; }
  // The next hear() takes `line` as read (the first line, read while the connection waited).
  void hold(const char* line);
  // From now on, reads and writes give up at `end` too, reporting
  // "vashseek: negotiation not done within %g s, connection closed" (with `span`).
  void set_deadline(std::chrono::steady_clock::time_point end, Ms span);
  void clear_deadline() { deadline_on_ = false; }
  bool out_of_time() const;
  // At most `n` refused port proposals (0: no limit, the default); then the dialogue ends,
  // reporting "vashseek: no port agreed after %d proposals, connection closed".
  void limit_proposals(int n) { max_proposals_ = n; }
  // Counts one refused proposal; false (reported) when that was the last one allowed.
  bool count_proposal();
  // hear(), and the line must contain `kw`: otherwise reports `wrong` and returns false.
  bool expect(const std::string& kw, const char* wrong);
  // The last line read contains `kw`.
  bool heard(const std::string& kw) const;
  const char* line() const { return line_; }
  // A console line, unless the dialogue ends because of a stop (that is no news).
  void report(const char* text) const;
  StopToken& token() const { return tok_; }
  int fd() const { return fd_; }
  // Serves `side` (kept by the caller) while the dialogue waits; null: none.
  void set_side(const Side* side) { side_ = side; }

 private:
  // The time a read or write may take now; *by_deadline when the deadline is what bounds it.
  Ms allowance(bool* by_deadline) const;

  int fd_;
  StopToken& tok_;
  Report report_;
  const char* lost_;
  Ms limit_;
  bool silent_ = false;
  bool held_ = false;
  bool deadline_on_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  Ms span_{0};
  const Side* side_ = nullptr;
  int max_proposals_ = 0;
  int proposals_ = 0;
  char line_[kMessageSize] = {0};
};

// Reads one line with a LineReader into `str` (room for count + 1), giving up when the
// whole line has not come within `limit`. The count stored; -1 at the end of the stream, on
// an error or a stop; -2 when the time limit passed; -3 when the line has more than `count`
// characters (the rest is left unread). While it waits, a side's descriptor is served.
int read_line_within(int fd, char* str, unsigned count, StopToken& tok, Ms limit,
                     const Side* side = nullptr);
// Writes all of `text`, giving up after `limit`. False on an error, a stop or the time limit.
bool write_within(int fd, const char* text, StopToken& tok, Ms limit,
                  const Side* side = nullptr);

// What a side with a secret brings to a dialogue: the key, the connection's two ends and
// where to say that the peer failed (`wrong` false: it gave no proof; true: a wrong one).
// A side without a secret passes none, and its dialogue is the plain one.
struct Trust {
  Key key;
  Ends ends;
  std::function<void(bool wrong)> refused;
};

// A number as the protocol sends it: decimal, then LF CR.
std::string number_line(int n);

// What client_dialogue returns when the server answered the start line with the refused
// line instead of the acknowledge: it takes part in another negotiation or link (one peer
// at a time), or in the one it opened towards us. Nothing is reported.
constexpr int kPeerBusy = -2;

// The client's side from the start line to an agreed port. The port p; -1 when the
// dialogue failed (reported) or was stopped; kPeerBusy. With a trust whose key is set, the
// server must prove the key before the sample rate is sent.
int client_dialogue(Dialogue& d, int own_sr, const Trust* trust = nullptr);
// Heartbeats every `period` while `linked` says so, until the connection breaks (reported).
void client_heartbeat(Dialogue& d, Ms period, const std::function<bool()>& linked);

struct ServerResult {
  enum Kind {
    kAgreed,     // port holds the agreed p
    kFirstLost,  // the first read failed: wait the retry delay before the next cycle
    kFailed,     // reported; close and go on with the next cycle
    kRefused,    // the admission said no: refused line sent, nothing reported
  } kind;
  int port;
};
// Whether the server takes part in the negotiation that asks: true goes on, false refuses it
// with the refused line. Asked when the start line has come, with `commit` true unless a key
// must still be proven; with a key, asked again with `commit` true once the client has
// proven it. From a true answer with `commit` on, the negotiation counts as the object's one.
using Admit = std::function<bool(bool commit)>;
// The server's side from the start line to an agreed port. With a trust whose key is set,
// the client must prove the key before its sample rate is read. Without an admission every
// negotiation is taken up.
ServerResult server_dialogue(Dialogue& d, int own_sr, const Trust* trust = nullptr,
                             const Admit* admit = nullptr);
// Answers heartbeats until the connection breaks (reported).
void server_heartbeat(Dialogue& d);

// Binds a fresh TCP socket to all local addresses at `port` and closes it. Returns the bind's
// result (0 or -1, its socket error in *bind_errno), -2 when the close failed, -3 when no
// socket could be opened.
int test_bind(uint16_t port, int* bind_errno);

}  // namespace seek
}  // namespace vash
