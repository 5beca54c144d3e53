// The client's side of the negotiation (from the start line to an agreed port, then a few
// heartbeats) against a server that answers with any lines and then closes.
//
// Checked against the protocol, line by line of what the client wrote: the start line; the
// sample rate only after an answer holding NEGOACK; port proposals (each from 49150..65533)
// only after one holding NEGOOK; a new proposal after every answer without NEGOOK; the
// agreed port is the last proposal, answered with NEGOOK; one heartbeat line per answer to
// the one before, as many as allowed; a failure (negative) whenever the dialogue ends
// before a NEGOOK to a proposal, as when the server's lines run out first. A line
// longer than the reader's 255 characters may end the dialogue where it comes.
//
// Script: the own sample rate, the number of heartbeats, then the server's bytes.
#include <string>
#include <vector>

#include "nego_wire.h"
#include "seek_negotiation.h"
#include "stop_token.h"

namespace {

// Where the client, reading `lines`, may stop: `words` lines written so far ("P" for a
// proposal) and the result it then returns.
struct Ending {
  std::vector<std::string> words;
  bool agreed;
};

// The protocol's client against the script: every ending allowed (the first is the one of a
// reader that takes long lines; the rest end at a long line).
std::vector<Ending> endings(const std::vector<vfuzz::Line>& lines, int own_sr, int beats) {
  std::vector<Ending> allowed;
  std::vector<std::string> w{"NEGOSTART"};
  size_t i = 0;
  bool agreed = false;
  auto read = [&](const vfuzz::Line** l) {
    if (i >= lines.size()) return false;
    *l = &lines[i++];
    if ((*l)->longer) allowed.push_back({w, agreed});  // ending there
    return true;
  };
  const vfuzz::Line* l;
  auto finish = [&] {
    allowed.insert(allowed.begin(), Ending{w, agreed});
    return allowed;
  };
  if (!read(&l) || !has(*l, "NEGOACK")) return finish();
  w.push_back(std::to_string(own_sr));
  if (!read(&l) || !has(*l, "NEGOOK")) return finish();
  for (;;) {
    w.push_back("P");
    if (!read(&l)) return finish();
    if (has(*l, "NEGOOK")) break;
  }
  agreed = true;
  for (int b = 0; b < beats; b++) {
    w.push_back("FC_CH");
    if (!read(&l)) break;
  }
  return finish();
}

bool same(const std::vector<std::string>& got, const Ending& e, int result) {
  if (got.size() != e.words.size()) return false;
  int last_p = -1;
  for (size_t k = 0; k < got.size(); k++) {
    if (e.words[k] == "P") {
      const long p = vfuzz::leading(got[k]);
      if (std::to_string(p) != got[k] || p < 49150 || p > 65533) return false;
      last_p = static_cast<int>(p);
    } else if (got[k] != e.words[k]) {
      return false;
    }
  }
  return e.agreed ? result == last_p : result < 0;  // any failure code
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vfuzz::private_network();  // the proposals' test binds stay off the host's ports
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::Input in(data, size);
  static const int rates[] = {44100, 48000, 0, -1, 96000, 2147483647};
  const int own_sr = in.u8() < 240 ? in.pick(rates) : in.i32();
  const int beats = in.below(6);
  const std::vector<uint8_t> script = in.bytes(8192);
  vfuzz::ScriptedPeer peer(script);
  if (!peer.ok()) return 0;

  vash::StopToken tok;
  int result;
  {
    vash::seek::Dialogue d(peer.fd(), tok, [](const char*) {},
                           "vashseek: connection probably closed during sockGets", vash::seek::Ms(10000));
    result = vash::seek::client_dialogue(d, own_sr);
    if (result >= 0 && beats > 0) {
      int left = beats;
      vash::seek::client_heartbeat(d, vash::seek::Ms(0), [&] { return left-- > 0; });
    }
  }
  const std::vector<std::string> got = peer.written();
  for (const Ending& e : endings(vfuzz::script_lines(script), own_sr, beats))
    if (same(got, e, result)) return 0;
  std::string all;
  for (const std::string& g : got) all += g + " | ";
  vfuzz::fail("client returned %d after writing: %s", result, all.c_str());
}
