// The server's side of the negotiation (from the first line to an agreed port, then its
// heartbeat answers) against a client that sends any lines and then closes.
//
// Checked against the protocol, line by line of what the server wrote: nothing before a
// first line holding NEGOSTART, then NEGOACK; after the sample-rate line NEGOOK when the
// line is the own rate, NEGOFAIL (and the end) when it does not even contain it; for every
// proposal NEGOOK or NEGOFAIL, never NEGOOK for one whose pair of ports leaves 1..65535; the
// agreed port is the proposal answered NEGOOK; then one FC_ACK per line until the lines run
// out. Results: "first lost" exactly when no first line came, "agreed" exactly as above. A
// line longer than the reader's 255 characters may end the dialogue where it comes.
//
// Script: the own sample rate, then the client's bytes.
#include <string>
#include <vector>

#include "nego_wire.h"
#include "seek_negotiation.h"
#include "stop_token.h"

using vash::seek::ServerResult;

namespace {

struct Walk {
  const std::vector<vfuzz::Line>& lines;
  const std::vector<std::string>& got;
  size_t i = 0, j = 0;

  bool line(const vfuzz::Line** l) {
    if (i >= lines.size()) return false;
    *l = &lines[i++];
    return true;
  }
  // The next written line, if any.
  const std::string* next() { return j < got.size() ? &got[j++] : nullptr; }
  bool written_all() const { return j == got.size(); }
};

// Judges what the server wrote and returned; a description of the first departure, or "".
std::string judge(const std::vector<vfuzz::Line>& lines, int own_sr,
                  const std::vector<std::string>& got, const ServerResult& r) {
  Walk w{lines, got};
  const vfuzz::Line* l;
  // A reader may end at a line longer than its buffer: then nothing more is written and the
  // dialogue counts as failed there.
  auto ended_at_long = [&] { return l->longer && w.written_all() && r.kind != ServerResult::kAgreed; };
  auto failed_here = [&](const char* what) -> std::string {
    if (!w.written_all()) return std::string("wrote more after ") + what;
    if (r.kind != ServerResult::kFailed) return std::string("not failed after ") + what;
    return "";
  };
  if (!w.line(&l)) {
    if (!got.empty() || r.kind != ServerResult::kFirstLost) return "no first line: not first lost";
    return "";
  }
  if (ended_at_long()) return "";
  if (!has(*l, "NEGOSTART")) return failed_here("a first line without NEGOSTART");
  const std::string* s = w.next();
  if (!s || *s != "NEGOACK") return "no NEGOACK after NEGOSTART";
  if (!w.line(&l)) return failed_here("the lines ran out");
  if (ended_at_long()) return "";
  const std::string rate = std::to_string(own_sr);
  const bool contains = l->text.find(rate) != std::string::npos;
  const bool equal = vfuzz::leading(l->text) == own_sr;
  s = w.next();
  if (!s || (*s != "NEGOOK" && *s != "NEGOFAIL")) return "no answer to the sample rate";
  if (*s == "NEGOOK" && !contains && !equal) return "rate " + l->text + " accepted for " + rate;
  if (*s == "NEGOFAIL" && contains && equal) return "own rate " + l->text + " refused";
  if (*s == "NEGOFAIL") return failed_here("refusing the rate");
  for (;;) {
    if (!w.line(&l)) return failed_here("the lines ran out");
    if (ended_at_long()) return "";
    const long p = vfuzz::leading(l->text);
    s = w.next();
    if (!s || (*s != "NEGOOK" && *s != "NEGOFAIL")) return "no answer to proposal " + l->text;
    if (*s == "NEGOFAIL") continue;
    if (p < 1 || p > 65534) return "proposal " + std::to_string(p) + " accepted";
    if (r.kind != ServerResult::kAgreed || r.port != p)
      return "accepted " + std::to_string(p) + " but returned " + std::to_string(r.port);
    break;
  }
  while (w.line(&l)) {
    s = w.next();
    if (!s) return l->longer ? "" : "a heartbeat line not answered";
    if (*s != "FC_ACK") return "heartbeat answered with " + *s;
  }
  return w.written_all() ? "" : "wrote more after the lines ran out";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vfuzz::private_network();  // the proposals' test binds stay off the host's ports
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::Input in(data, size);
  static const int rates[] = {44100, 48000, 0, -1, 8000, 2147483647};
  const int own_sr = in.u8() < 240 ? in.pick(rates) : in.i32();
  const std::vector<uint8_t> script = in.bytes(8192);
  vfuzz::ScriptedPeer peer(script);
  if (!peer.ok()) return 0;

  vash::StopToken tok;
  ServerResult r{ServerResult::kFailed, 0};
  {
    vash::seek::Dialogue d(peer.fd(), tok, [](const char*) {},
                           "connection probably closed during sockGets", vash::seek::Ms(10000));
    r = vash::seek::server_dialogue(d, own_sr);
    if (r.kind == ServerResult::kAgreed) vash::seek::server_heartbeat(d);
  }
  const std::vector<std::string> got = peer.written();
  const std::string why = judge(vfuzz::script_lines(script), own_sr, got, r);
  if (why.empty()) return 0;
  std::string all;
  for (const std::string& g : got) all += g + " | ";
  vfuzz::fail("server (result %d, port %d): %s; wrote: %s", static_cast<int>(r.kind), r.port,
              why.c_str(), all.c_str());
}
