// The negotiation on TCP port 8022, free of Pd and of the object record.
//
// Map: Dialogue, the say/expect steps of one negotiation connection and its console lines;
// client_dialogue and server_dialogue, the two sides from the start line to an agreed port;
// client_heartbeat and server_heartbeat, what follows the agreement until the link breaks;
// test_bind, the check that a port is free. The object's threads (seek_core.h) open and
// close the connections, keep the peer slot and emit the outlet messages.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>

#include "seek_texts.h"
#include "stop_token.h"

namespace vash {
namespace seek {

using Ms = std::chrono::milliseconds;

// Where a dialogue's console lines go.
using Report = std::function<void(const char* line)>;

// One negotiation connection, seen as lines: each step of the protocol is one call. The
// connection is watched by the stop token while the dialogue lives (a stop wakes a blocked
// read or write); opening and closing it stays with the caller. Every read gives up after
// `limit`, reporting "vashseek: peer sent nothing for %g s, connection closed".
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
  // hear(), and the line must contain `kw`: otherwise reports `wrong` and returns false.
  bool expect(const std::string& kw, const char* wrong);
  // The last line read contains `kw`.
  bool heard(const std::string& kw) const;
  const char* line() const { return line_; }
  // A console line, unless the dialogue ends because of a stop (that is no news).
  void report(const char* text) const;
  StopToken& token() const { return tok_; }

 private:
  int fd_;
  StopToken& tok_;
  Report report_;
  const char* lost_;
  Ms limit_;
  bool silent_ = false;
  char line_[kMessageSize] = {0};
};

// Reads one line as sockGets does (up to LF, every CR dropped, at most `count` characters
// stored and the rest of a longer line read and dropped, then a NUL), but gives up when the
// whole line has not come within `limit`. The count stored; -1 at the end of the stream, on
// an error or a stop; -2 when the time limit passed.
int read_line_within(int fd, char* str, unsigned count, StopToken& tok, Ms limit);

// A number as the protocol sends it: decimal, then LF CR.
std::string number_line(int n);

// The client's side from the start line to an agreed port. The port p, or -1 when the
// dialogue failed (reported) or was stopped.
int client_dialogue(Dialogue& d, int own_sr);
// Heartbeats every `period` while `linked` says so, until the connection breaks (reported).
void client_heartbeat(Dialogue& d, Ms period, const std::function<bool()>& linked);

struct ServerResult {
  enum Kind {
    kAgreed,     // port holds the agreed p
    kFirstLost,  // the first read failed: wait the retry delay before the next cycle
    kFailed,     // reported; close and go on with the next cycle
  } kind;
  int port;
};
// The server's side from the start line to an agreed port.
ServerResult server_dialogue(Dialogue& d, int own_sr);
// Answers heartbeats until the connection breaks (reported).
void server_heartbeat(Dialogue& d);

// Binds a fresh TCP socket to all local addresses at `port` and closes it. Returns the bind's
// result (0 or -1 with errno), -2 when the close failed, -3 when no socket could be opened.
int test_bind(uint16_t port, int* bind_errno);

}  // namespace seek
}  // namespace vash
