/*
 * Derives a key from a shared word, signs and checks announcements with it, computes the
 * negotiation's MACs and limits console lines about peers. TrustState ties the parts together:
 * sign takes a stamp from the Stamper and appends the AUTH line, and check recomputes the MAC over
 * the same bytes. Freshness is a separate step, to be run on a stamp only after its MAC was good.
 * Setting a new word restarts the stamps and empties that memory. The classes do no locking of
 * their own.
 */
#include "seek_trust.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <utility>

namespace vash {
namespace seek {

namespace {

// Labels keep a MAC of one purpose from standing in for another.
constexpr char kKeyLabel[] = "vashseek pairing key 1";
// Version 2: the nonce of version 1 became a stamp (run, count, clock).
constexpr char kAnnounceLabel[] = "vashseek announcement 2";
// The roles have different labels, so one side's MAC cannot be sent back as the other's.
constexpr char kServerLabel[] = "vashseek negotiation 1 server";
constexpr char kClientLabel[] = "vashseek negotiation 1 client";
constexpr char kAuthLabel[] = "AUTH:";
// 5 + 32 + 1 + 64 + 2 = 104 characters, the only length check_announce accepts.
constexpr size_t kAuthLine = 5 + 2 * kStampBytes + 1 + 2 * kMacBytes + 2;  // with CR LF

}  // namespace

void wipe(void* p, size_t n) {
  if (p && n) sodium_memzero(p, n);
}

bool trust_ready() {
  // sodium_init gives 1 when the library was already initialised, so only a negative result is a
  // failure. The static keeps the first answer for the life of the process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// ---- the key ----

Key::~Key() { clear(); }

Key::Key(const Key& o) : on_(o.on_) { memcpy(k_, o.k_, sizeof k_); }

Key& Key::operator=(const Key& o) {
  if (this != &o) {
    on_ = o.on_;
    memcpy(k_, o.k_, sizeof k_);
  }
  return *this;
}

bool Key::set(const char* word, size_t len) {
  // Clearing first means that a failure below leaves no key, not the previous one.
  clear();
  if (!word || len == 0) return true;
  if (!trust_ready()) return false;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(word), len);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(kKeyLabel),
                                sizeof kKeyLabel);
  crypto_auth_hmacsha256_final(&st, k_);
  // The state is derived from the secret word, so it must not stay on the stack.
  sodium_memzero(&st, sizeof st);
  on_ = true;
  return true;
}

void Key::clear() {
  sodium_memzero(k_, sizeof k_);
  on_ = false;
}

// No lengths go in between the pieces, so callers must keep the boundaries unambiguous: fixed-size
// pieces first and at most one of variable length, last. on_ is not looked at here; TrustState
// tests it before signing or checking.
void Key::mac(const void* a, size_t na, const void* b, size_t nb, const void* c, size_t nc,
              const void* d, size_t nd, unsigned char out[kMacBytes]) const {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, k_, sizeof k_);
  for (auto [p, n] : {std::make_pair(a, na), std::make_pair(b, nb), std::make_pair(c, nc),
                      std::make_pair(d, nd)})
    if (p && n) crypto_auth_hmacsha256_update(&st, static_cast<const unsigned char*>(p), n);
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

void random_nonce(unsigned char out[kNonceBytes]) {
  if (trust_ready()) randombytes_buf(out, kNonceBytes);
  else memset(out, 0, kNonceBytes);  // no key can be set then: nothing relies on it
}

std::string to_hex(const unsigned char* bytes, size_t n) {
  // sodium_bin2hex also writes a NUL, which needs the extra byte that the resize then drops.
  std::string s(2 * n + 1, '\0');
  sodium_bin2hex(&s[0], s.size(), bytes, n);
  s.resize(2 * n);
  return s;
}

bool from_hex(const char* text, size_t n, unsigned char* out) {
  // This loop stops at the first character that is no hex digit, a NUL included, so a short string
  // is not read past its end.
  for (size_t i = 0; i < 2 * n; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  size_t got = 0;
  return sodium_hex2bin(out, n, text, 2 * n, nullptr, &got, nullptr) == 0 && got == n;
}

bool same_mac(const unsigned char a[kMacBytes], const unsigned char b[kMacBytes]) {
  return sodium_memcmp(a, b, kMacBytes) == 0;
}

// ---- announcements ----

uint32_t wall_seconds() { return static_cast<uint32_t>(time(nullptr)); }

void Stamper::renew() {
  // A fresh run is what allows the count to restart: receivers track counts per run, so the old
  // numbers do not collide.
  if (trust_ready()) randombytes_buf(run_, sizeof run_);
  count_ = 0;
}

namespace {

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Each byte is widened to uint32_t before its shift; as a plain int, a first byte of 128 or more
// would not fit when shifted by 24.
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

void Stamper::next(uint32_t now, unsigned char out[kStampBytes]) {
  // Bytes 0-7 hold the run, 8-11 the count and 12-15 the clock; Freshness::take and stamp_time
  // read the same offsets. The count is raised first, so a run's first stamp carries 1.
  memcpy(out, run_, kRunBytes);
  put32(out + kRunBytes, ++count_);
  put32(out + kRunBytes + 4, now);
}

uint32_t stamp_time(const unsigned char stamp[kStampBytes]) {
  return get32(stamp + kRunBytes + 4);
}

namespace {

void announce_mac(const Key& key, const char* text, size_t len, const unsigned char* answered,
                  const unsigned char stamp[kStampBytes], unsigned char out[kMacBytes]) {
  // A REP's MAC takes the answered SRC's stamp in; a flag byte tells the two kinds apart.
  const unsigned char flag = answered ? 1 : 0;
  // The head has the same size for every kind of message: without an answered stamp its place
  // stays zero and the flag says so.
  unsigned char head[sizeof kAnnounceLabel + 1 + kStampBytes] = {0};
  memcpy(head, kAnnounceLabel, sizeof kAnnounceLabel);
  head[sizeof kAnnounceLabel] = flag;
  if (answered) memcpy(head + sizeof kAnnounceLabel + 1, answered, kStampBytes);
  key.mac(head, sizeof head, stamp, kStampBytes, text, len, nullptr, 0, out);
}

}  // namespace

std::string announce_proof(const Key& key, const char* text, const unsigned char* answered,
                           const unsigned char stamp[kStampBytes]) {
  unsigned char mac[kMacBytes];
  announce_mac(key, text, strlen(text), answered, stamp, mac);
  return std::string(kAuthLabel) + to_hex(stamp, kStampBytes) + ":" + to_hex(mac, kMacBytes) +
         "\r\n";
}

Proof check_announce(const Key& key, const char* msg, const unsigned char* answered,
                     unsigned char* stamp_out) {
  if (!msg) return Proof::kMissing;
  // The AUTH line starts a line and is the last one.
  const char* at = nullptr;
  for (const char* p = strstr(msg, "\r\nAUTH:"); p; p = strstr(p + 1, "\r\nAUTH:")) at = p;
  if (!at) return Proof::kMissing;
  const char* line = at + 2;
  // With the length fixed at 104, all the offsets used below lie inside the line.
  if (strlen(line) != kAuthLine) return Proof::kWrong;
  const char* hex_stamp = line + 5;
  const char* hex_mac = hex_stamp + 2 * kStampBytes + 1;
  unsigned char stamp[kStampBytes], got[kMacBytes], want[kMacBytes];
  if (hex_stamp[2 * kStampBytes] != ':' || strcmp(hex_mac + 2 * kMacBytes, "\r\n") != 0 ||
      !from_hex(hex_stamp, kStampBytes, stamp) || !from_hex(hex_mac, kMacBytes, got))
    return Proof::kWrong;
  // The stamp goes out before the MAC is compared, so a caller may rely on it only when the result
  // is kGood.
  if (stamp_out) memcpy(stamp_out, stamp, kStampBytes);
  // The signed part runs up to and including the CR LF before "AUTH:", exactly the text that
  // announce_proof was given.
  announce_mac(key, msg, static_cast<size_t>(line - msg), answered, stamp, want);
  return same_mac(got, want) ? Proof::kGood : Proof::kWrong;
}

Freshness::Verdict Freshness::take(const unsigned char stamp[kStampBytes], uint32_t now,
                                   int window, long* off) {
  *off = static_cast<long>(static_cast<int64_t>(stamp_time(stamp)) - static_cast<int64_t>(now));
  // A stale stamp returns before anything is remembered. An offset of exactly `window` still
  // passes.
  if (*off > window || *off < -window) return kStale;
  const uint32_t count = get32(stamp + kRunBytes);
  tick_++;
  Run* run = nullptr;
  for (int i = 0; i < used_ && !run; i++)
    if (memcmp(runs_[i].id, stamp, kRunBytes) == 0) run = &runs_[i];
  if (!run) {
    if (used_ < kRuns) {
      run = &runs_[used_++];
    } else {
      // The table is full, so the run with the lowest tick gives up its place.
      run = &runs_[0];
      for (Run& r : runs_)
        if (r.heard < run->heard) run = &r;
    }
    memcpy(run->id, stamp, kRunBytes);
    run->top = count;
    run->below = 0;
    run->heard = tick_;
    return kFresh;
  }
  if (count > run->top) {
    // Slide: the old top and the counts skipped move into the bits below.
    const uint32_t shift = count - run->top;
    // Shifting a 64-bit value by 64 or more is undefined, hence the two guards. With top 5 and 4
    // taken (bit 0), count 8 shifts by 3: bit 3 now stands for 4 and bit 2 for the old top 5.
    const uint64_t moved = shift >= 64 ? 0 : run->below << shift;
    run->below = shift > 64 ? 0 : moved | (uint64_t{1} << (shift - 1));
    run->top = count;
  } else {
    // A count below the top came late (two workers sent at once): once, and only if it is
    // still among the 64 remembered.
    const uint32_t back = run->top - count;
    // Zero means the top itself again. Continuing with top 8, count 6 is 2 back and its bit 1 is
    // free, so it is taken once; count 5 finds bit 2 set.
    if (back == 0 || back > 64) return kRepeated;
    const uint64_t bit = uint64_t{1} << (back - 1);
    if (run->below & bit) return kRepeated;
    run->below |= bit;
  }
  run->heard = tick_;
  return kFresh;
}

// ---- the negotiation ----

void negotiation_mac(const Key& key, bool server, const unsigned char nc[kNonceBytes],
                     const unsigned char ns[kNonceBytes], const Ends& ends,
                     unsigned char out[kMacBytes]) {
  // The fields are copied one by one because the struct can have padding, whose bytes need not
  // agree between the two ends.
  unsigned char e[12];
  memcpy(e, &ends.client_ip, 4);
  memcpy(e + 4, &ends.client_port, 2);
  memcpy(e + 6, &ends.server_ip, 4);
  memcpy(e + 10, &ends.server_port, 2);
  const char* label = server ? kServerLabel : kClientLabel;
  key.mac(label, strlen(label) + 1, nc, kNonceBytes, ns, kNonceBytes, e, sizeof e, out);
}

// ---- console lines ----

bool PeerLines::admit(uint32_t ip, int cause, Clock::time_point now, int* held) {
  *held = 0;
  for (int i = 0; i < used_; i++) {
    if (pairs_[i].ip == ip && pairs_[i].cause == cause) {
      // A repeat renews the pair's place in the table but costs no token and is not counted as
      // held back.
      pairs_[i].seen = now;
      return false;
    }
  }
  // Remember the pair, in place of the one seen longest ago when the table is full.
  int slot = 0;
  if (used_ < kPairs) {
    slot = used_++;
  } else {
    for (int i = 1; i < kPairs; i++)
      if (pairs_[i].seen < pairs_[slot].seen) slot = i;
  }
  // The pair is stored even if its line is then held back, so that line does not show later while
  // the pair is remembered.
  pairs_[slot] = {ip, cause, now};
  // A bucket of kBurst lines, refilled by one a second.
  if (!shown_any_) {
    tokens_ = kBurst;
    shown_any_ = true;
  } else {
    tokens_ = std::min<double>(kBurst, tokens_ + std::chrono::duration<double>(now - last_shown_).count());
  }
  // Moved on at every new pair, shown or not; otherwise the same elapsed time would refill the
  // bucket twice.
  last_shown_ = now;
  // Six new pairs at one instant show five lines and hold the sixth. A seventh half a second later
  // finds 0.5 tokens and is held; an eighth at one second shows, with *held = 2.
  if (tokens_ < 1) {
    held_++;
    return false;
  }
  tokens_ -= 1;
  *held = held_;
  held_ = 0;
  return true;
}

void PeerLines::clear() {
  used_ = 0;
  // Makes the next admit start with a full bucket.
  shown_any_ = false;
  held_ = 0;
}

// ---- what an object keeps ----

bool TrustState::set(const char* word, size_t len) {
  const bool ok = key.set(word, len);
  // This and the steps below run even when the key could not be set, so nothing from the old
  // secret's run carries over.
  stamper.renew();
  taken.clear();
  memset(answered, 0, sizeof answered);
  return ok;
}

std::string TrustState::sign(const char* text, const unsigned char* answered_nonce,
                             unsigned char* stamp_out) {
  // Without a key the stamp output is left unwritten.
  if (!key.on()) return text;
  unsigned char stamp[kStampBytes];
  // Each call uses up a count, so signing the same text twice gives two different proofs.
  stamper.next(wall_seconds(), stamp);
  if (stamp_out) memcpy(stamp_out, stamp, kStampBytes);
  return text + announce_proof(key, text, answered_nonce, stamp);
}

Proof TrustState::check(const char* text, const unsigned char* answered_nonce,
                        unsigned char* stamp) const {
  // kGood here means only that no secret is set, and `stamp` is not written; test on() before
  // handing it to `taken`.
  if (!key.on()) return Proof::kGood;
  return check_announce(key, text, answered_nonce, stamp);
}

}  // namespace seek
}  // namespace vash
