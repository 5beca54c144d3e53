// The opt-in pairing secret: a key derived from it, the proofs that announcements and the
// negotiation carry when it is set, and a limiter for the console lines about peers that fail.
//
// Every piece of cryptography is libsodium's (HMAC-SHA-256, its random generator, its
// constant-time comparison and its wiping); nothing here computes a hash itself.
//
// Wire additions, only ever sent by an object with a secret:
//  - announcements (ADV, SRC, REP) carry a sixth line after the SMP line:
//      "AUTH:" <32 hex digits: a 16-byte stamp> ":" <64 hex digits: a MAC> CR LF
//    The stamp says who made the proof and when: the sender's run (8 random bytes, drawn
//    when its secret was set), the count of proofs it has made in that run (4 bytes, big
//    endian, from 1) and its clock (UTC seconds, 4 bytes, big endian). The MAC is
//    HMAC-SHA-256 under the key over a label, the stamp of the SRC being answered (REP
//    only), the stamp and the five lines before it, byte for byte. Parsers that read by
//    labels pass over the line.
//    A REP is fresh by what it answers. ADV and SRC answer nothing, so a receiver takes one
//    only while its clock is within kProofWindow of the receiver's and only once: it keeps,
//    per run, the highest count taken and which of the 64 counts below it came (Freshness).
//  - the negotiation, after the acknowledge: the client sends "NEGOAUTH <nc>", the server
//    answers "NEGOAUTH <ns> <server MAC>", the client proves with "NEGOPROOF <client MAC>";
//    nonces of 16 bytes, MACs over the role, both nonces and the connection's two ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>

namespace vash {
namespace seek {

constexpr size_t kNonceBytes = 16;
constexpr size_t kStampBytes = 16;
constexpr size_t kRunBytes = 8;
// How far the clock in an ADV's or SRC's stamp may be from the receiver's, either way.
constexpr int kProofWindowSecs = 60;
constexpr size_t kMacBytes = 32;
constexpr size_t kKeyBytes = 32;

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot leave out.
void wipe(void* p, size_t n);

// True once the crypto library is ready (initialised on the first call; thread-safe).
bool trust_ready();

// The key derived from a secret; `on` false: no secret. Wiped when cleared or destroyed, and
// copies are wiped the same way (a worker takes one for the length of a dialogue).
class Key {
 public:
  Key() = default;
  ~Key();
  Key(const Key& o);
  Key& operator=(const Key& o);

  // Derives the key from `len` bytes of `word`; an empty word clears. False when the crypto
  // library is not available (the key is then cleared).
  bool set(const char* word, size_t len);
  void clear();
  bool on() const { return on_; }

  // MAC over the pieces, in order (a null piece is skipped).
  void mac(const void* a, size_t na, const void* b, size_t nb, const void* c, size_t nc,
           const void* d, size_t nd, unsigned char out[kMacBytes]) const;

 private:
  bool on_ = false;
  unsigned char k_[kKeyBytes] = {0};
};

void random_nonce(unsigned char out[kNonceBytes]);
std::string to_hex(const unsigned char* bytes, size_t n);
// Exactly 2 * n hex digits into `out`; false otherwise.
bool from_hex(const char* text, size_t n, unsigned char* out);
// Constant-time comparison of two MACs.
bool same_mac(const unsigned char a[kMacBytes], const unsigned char b[kMacBytes]);

// ---- announcements ----

// What a received announcement proves.
enum class Proof { kGood, kMissing, kWrong };

// The wall clock as stamps carry it: UTC seconds.
uint32_t wall_seconds();

// The sender's side of the stamps: its run and the count of proofs made in it.
class Stamper {
 public:
  // A new run (its count starts again).
  void renew();
  // The stamp of the next proof, made at `now` (wall_seconds()).
  void next(uint32_t now, unsigned char out[kStampBytes]);

 private:
  unsigned char run_[kRunBytes] = {0};
  uint32_t count_ = 0;
};

// The AUTH line for the announcement `text` (the five lines, CR LF after each) with the
// given stamp. `answered` is the stamp of the SRC that a REP answers, null for ADV and SRC.
std::string announce_proof(const Key& key, const char* text, const unsigned char* answered,
                           const unsigned char stamp[kStampBytes]);
// Checks the AUTH line of a received announcement (NUL-terminated). The line must be the
// message's last. The stamp it carries goes to `stamp` when not null and the line is
// well-formed.
Proof check_announce(const Key& key, const char* msg, const unsigned char* answered,
                     unsigned char* stamp = nullptr);
// The clock in a stamp.
uint32_t stamp_time(const unsigned char stamp[kStampBytes]);

// The receiver's memory of the stamps it has taken, so that a proof counts once and only
// while it is recent. Fed only stamps whose MAC was good.
class Freshness {
 public:
  enum Verdict { kFresh, kStale, kRepeated };
  // Takes the stamp if it is fresh: its clock within `window` seconds of `now` either way
  // (*off: its clock minus `now`), and its count not taken before in its run.
  Verdict take(const unsigned char stamp[kStampBytes], uint32_t now, int window, long* off);
  void clear() { used_ = 0; }

 private:
  // Runs remembered; a new one takes the place of the one heard from longest ago.
  static constexpr int kRuns = 64;
  struct Run {
    unsigned char id[kRunBytes];
    uint32_t top;   // the highest count taken
    uint64_t below; // bit i: count top - 1 - i was taken
    uint64_t heard; // tick of the last stamp taken
  };
  Run runs_[kRuns] = {};
  int used_ = 0;
  uint64_t tick_ = 0;
};

// ---- the negotiation ----

// The connection as both ends see it: the client's and the server's address and port
// (network byte order). A relay in between sees other ends, so its proofs do not match.
struct Ends {
  uint32_t client_ip = 0;
  uint16_t client_port = 0;
  uint32_t server_ip = 0;
  uint16_t server_port = 0;
};
// The MAC of one side: role true for the server.
void negotiation_mac(const Key& key, bool server, const unsigned char nc[kNonceBytes],
                     const unsigned char ns[kNonceBytes], const Ends& ends,
                     unsigned char out[kMacBytes]);

// ---- what an object keeps ----

// An object's side of the secret: the key (off without one), its stamps, the stamps it has
// taken, and those its announcements are bound to. Kept under the object's lock.
struct TrustState {
  Key key;
  Stamper stamper;
  Freshness taken;
  unsigned char src_nonce[kStampBytes] = {0};  // stamp of the last SRC sent with a secret
  unsigned char answered[kStampBytes] = {0};   // stamp of the last SRC answered with a secret

  bool on() const { return key.on(); }
  // Sets the key from `len` bytes of `word` (an empty word clears it), starts a new run of
  // stamps and forgets the stamps taken and the SRC answered. False when the crypto library
  // is not available.
  bool set(const char* word, size_t len);
  // `text` with its AUTH line after it, stamped now, when a secret is set (announce_proof),
  // else as it is. The stamp goes to `stamp` when not null.
  std::string sign(const char* text, const unsigned char* answered_nonce, unsigned char* stamp);
  // What a received announcement proves; kGood without a secret (check_announce).
  Proof check(const char* text, const unsigned char* answered_nonce, unsigned char* stamp) const;
};

// ---- console lines about peers that fail ----

// One line per peer address and cause: the first shows, repeats stay silent while the pair
// is remembered (the most recent 32 pairs). Lines of new pairs show in bursts of at most 5,
// then one a second; those held back are counted into the next one shown.
class PeerLines {
 public:
  using Clock = std::chrono::steady_clock;
  // True when the line about (ip, cause) may show now; *held is then the number of lines of
  // other pairs held back since the last one shown.
  bool admit(uint32_t ip, int cause, Clock::time_point now, int* held);
  // Forgets every pair (the secret changed).
  void clear();

 private:
  static constexpr int kPairs = 32;
  static constexpr int kBurst = 5;
  struct Pair {
    uint32_t ip;
    int cause;
    Clock::time_point seen;
  };
  Pair pairs_[kPairs] = {};
  int used_ = 0;
  bool shown_any_ = false;
  Clock::time_point last_shown_{};
  double tokens_ = 0;
  int held_ = 0;
};

}  // namespace seek
}  // namespace vash
