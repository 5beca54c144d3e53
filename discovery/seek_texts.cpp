/*
 * Turns peer records into discovery messages and back, keeps the comma-separated tag list they
 * carry, and draws random names and ports. A record goes out through format_announce, comes back
 * through parse_announce into a slot, and can be passed on with copy_announced. Writer and parser
 * share the four labels, so a change to one side must be matched in the other. Apart from the
 * counter in the fallback generator, nothing is kept between calls.
 */
#include "seek_texts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform.h"

// The result is malloc'd and the caller frees it, as keyword does. Null means a null `str` or a
// failed allocation.
extern "C" char* strip_chars(const char* str, const char* chars) {
  if (!str) return nullptr;
  if (!chars) chars = "";
  size_t n = strlen(str);
  char* out = static_cast<char*>(malloc(n + 1));
  if (!out) return nullptr;
  size_t j = 0;
  for (size_t i = 0; i < n; i++)
    if (!strchr(chars, str[i])) out[j++] = str[i];
  out[j] = '\0';
  return out;
}

namespace {

// Fills `buf` from the system's entropy (vash::plat::system_entropy, else std::random_device).
// Only when both are missing does it fall back to the clock mixed with a counter, never
// failing.
void entropy(unsigned char* buf, size_t n) {
  // `got` counts the bytes already filled, so each later source carries on from there and keeps
  // what the earlier one gave.
  size_t got = vash::plat::system_entropy(buf, n);
  if (got == n) return;
  try {
    std::random_device rd;
    for (; got < n; got++) buf[got] = static_cast<unsigned char>(rd());
    return;
  } catch (...) {
    // No entropy device either: the generator below stands in (names and ports only need to
    // differ, not to be secret).
  }
  static std::atomic<uint64_t> counter{0};
  // The counter gives two calls within one clock tick different starting values.
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  for (; got < n; got++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    buf[got] = static_cast<unsigned char>(x);
  }
}

}  // namespace

extern "C" void UUID_gen(char* buf, int len) {
  static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (!buf) return;
  if (len < 0) len = 0;
  // Bytes below 248 (4 x 62) map evenly onto the alphabet; the others are drawn again.
  int i = 0;
  // 247 % 62 is 61, the final 'z'; letting 248 through would wrap to 0 and favour '0'. A rejected
  // byte leaves i alone, so blocks of 32 are drawn until `len` characters are in.
  while (i < len) {
    unsigned char bytes[32];
    entropy(bytes, sizeof bytes);
    for (size_t k = 0; k < sizeof bytes && i < len; k++)
      if (bytes[k] < 248) buf[i++] = alphabet[bytes[k] % 62];
  }
  buf[len] = '\0';
}

namespace vash {
namespace seek {

namespace {

// Copies the value that starts at `from` up to the next CR (or the end of the text), at most
// `cap` characters, and terminates it.
void copy_value(char* dst, size_t cap, const char* from) {
  // `dst` must hold cap + 1 bytes, hence the sizeof - 1 in parse_announce.
  size_t i = 0;
  while (i < cap && from[i] != '\0' && from[i] != '\r') {
    dst[i] = from[i];
    i++;
  }
  dst[i] = '\0';
}

}  // namespace

const char* find_ci(const char* hay, const char* needle) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; ; hay++) {
    // The NUL of `hay` differs from every needle character still to match, so the inner loop
    // cannot run past the end. Testing the needle's end first lets an empty needle match an empty
    // text.
    size_t i = 0;
    while (needle[i] && fold(hay[i]) == fold(needle[i])) i++;
    if (!needle[i]) return hay;
    if (!*hay) return nullptr;
  }
}

bool contains_ci(const char* hay, const char* needle) {
  if (!hay || !needle) return false;
  return find_ci(hay, needle) != nullptr;
}

int sr_to_int(float sr) {
  // Converting a float outside int's range is undefined. The test is negated because NaN fails
  // both comparisons; -2^31 itself also gives 0.
  if (!(sr > -2147483648.0f && sr < 2147483648.0f)) return 0;  // also NaN
  return static_cast<int>(sr);
}

int leading_int(const char* line) {
  if (!line) return 0;
  errno = 0;
  long v = strtol(line, nullptr, 10);
  // Clamped before the cast, since long can be wider than int.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string keyword(const char* line) {
  char* k = strip_chars(line, "\r\n");
  std::string s = k ? k : "";
  free(k);
  return s;
}

std::string dotted(uint32_t ip) {
  char buf[INET_ADDRSTRLEN] = {0};
  in_addr a;
  a.s_addr = ip;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// ---- the texts ----

int format_announce(char* out, const char* kind, const PeerRecord& self) {
  // snprintf returns the length the full text would have had, so the result is clamped to what is
  // really in `out`: 0 to 255.
  int n = snprintf(out, kMessageSize, "Qarn-%s\r\nAPP:%s\r\nNID:%s\r\nTAG:%s\r\nSMP:%d|%d\r\n",
                   kind ? kind : "", self.app, self.nid, self.tags, sr_to_int(self.sr),
                   static_cast<int>(self.blocksize));
  return std::min(std::max(n, 0), kMessageSize - 1);
}

int format_search(char* out, const char* kind, const char* search) {
  // All four labels are present even when empty, because parse_announce rejects a text without
  // them. "SMP:|" reads back as rate 0 and block size 0.
  int n = snprintf(out, kMessageSize, "Qarn-%s\r\nAPP:\r\nNID:\r\nTAG:%s\r\nSMP:|\r\n",
                   kind ? kind : "", search ? search : "");
  return std::min(std::max(n, 0), kMessageSize - 1);
}

int parse_announce(const char* text, PeerRecord& slot) {
  if (!text) return -1;
  const char* app = find_ci(text, "APP:");
  const char* nid = find_ci(text, "NID:");
  const char* tag = find_ci(text, "TAG:");
  const char* smp = find_ci(text, "SMP:");
  if (!app || !nid || !tag || !smp) return -1;
  copy_value(slot.app, sizeof slot.app - 1, app + 4);
  copy_value(slot.nid, sizeof slot.nid - 1, nid + 4);
  copy_value(slot.tags, sizeof slot.tags - 1, tag + 4);
  // strtof stops at the bar: "SMP:44100|64" gives 44100 here and 64 below.
  slot.sr = strtof(smp + 4, nullptr);
  const char* bar = strchr(smp + 4, '|');
  slot.blocksize = bar ? leading_int(bar + 1) : 0;
  return 0;
}

void copy_announced(PeerRecord& dst, const PeerRecord& src) {
  // status, ip, port, fd and tag_end of `dst` keep their values.
  memcpy(dst.app, src.app, sizeof dst.app);
  memcpy(dst.nid, src.nid, sizeof dst.nid);
  memcpy(dst.tags, src.tags, sizeof dst.tags);
  dst.sr = src.sr;
  dst.blocksize = src.blocksize;
}

// ---- tags ----

bool add_tag(PeerRecord& self, const char* tag) {
  if (!tag) tag = "";
  size_t used = strlen(self.tags);
  size_t room = kTagsMax - used;
  size_t len = strlen(tag);
  // One place must remain for the comma. With 60 used, room is 4: a 3-letter tag fits, with its
  // comma at 62 + 1 and the NUL at 64, the array's last byte.
  if (len >= room) return false;
  memcpy(self.tags + used, tag, len);
  self.tags[used + len] = ',';
  self.tags[used + len + 1] = '\0';
  self.tag_end = used + len + 1;
  return true;
}

void set_tags(PeerRecord& self, const std::vector<std::string>& texts) {
  memset(self.tags, 0, sizeof self.tags);
  size_t room = kTagsMax, pos = 0;
  for (const std::string& t : texts) {
    // A text that is too long is skipped, not cut, and a shorter one after it may still go in.
    // "ab" and "c" give "ab,c," with tag_end 5.
    if (t.empty() || t.size() >= room || t.find('\0') != std::string::npos) continue;
    memcpy(self.tags + pos, t.data(), t.size());
    self.tags[pos + t.size()] = ',';
    pos += t.size() + 1;
    room -= t.size() + 1;
  }
  self.tag_end = pos;
}

bool adv_wanted(const char* search, const char* peer_tags) {
  return strchr(search, '*') != nullptr || contains_ci(peer_tags, search);
}

bool src_matches(const char* own_tags, const char* peer_search) {
  return strchr(peer_search, '*') != nullptr || contains_ci(own_tags, peer_search);
}

// ---- the port draw ----

int port_from_draw(long r) { return static_cast<int>(r / 131072) + 49152 - 2; }

bool proposal_in_range(int p) { return p >= 1 && p <= 65534; }

int draw_port() {
  uint32_t r;
  entropy(reinterpret_cast<unsigned char*>(&r), sizeof r);
  // Dropping one bit keeps the value non-negative even where long has 32 bits.
  return port_from_draw(static_cast<long>(r >> 1));  // 0..2^31-1, as random() gives
}

}  // namespace seek
}  // namespace vash
