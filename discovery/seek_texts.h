// The discovery texts and records, free of Pd and of threads.
//
// Map: the protocol's constants (group, ports, sizes); PeerRecord, one announced instance;
// the ADV/SRC/REP texts (format_announce, format_search) and their parser (parse_announce);
// the tag list (add_tag, set_tags) and the filters on it (adv_wanted, src_matches); numbers as
// sent (sr_to_int, leading_int); protocol keywords (keyword, strip_chars); the port draw
// (port_from_draw, draw_port), the range a proposal must keep (proposal_in_range) and drawn
// names (UUID_gen).
#pragma once

#include <stdint.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vash {
namespace seek {

constexpr const char* kGroup = "239.255.255.251";
constexpr uint16_t kDiscoveryPort = 1901;
constexpr uint16_t kReplyPort = 8026;
constexpr uint16_t kNegotiationPort = 8022;
constexpr int kMessageSize = 256;  // ADV/SRC datagrams, line buffers
constexpr int kLineMax = 255;      // characters stored by one sockGets
constexpr int kNameMax = 10;
constexpr int kTagsMax = 64;
constexpr int kSearchMax = 63;
constexpr int kPeerSlots = 1;
constexpr int kRetrySecs = 5;

// One instance as announced: the own record, or a peer slot.
struct PeerRecord {
  char app[20] = {0};
  float sr = 0;
  int32_t blocksize = 0;
  char nid[kNameMax + 1] = {0};
  int32_t status = 0;
  uint32_t ip = 0;    // network byte order
  uint16_t port = 0;  // host byte order
  int32_t fd = -1;
  char tags[kTagsMax + 1] = {0};
  size_t tag_end = 0;  // append position in tags (own record only)
};

// Case-insensitive (ASCII) search: the first place of `needle` in `hay`, or null; an empty
// needle is found at the start.
const char* find_ci(const char* hay, const char* needle);
// Case-insensitive substring test; an empty needle is contained in everything.
bool contains_ci(const char* hay, const char* needle);
// Sample rate as sent and compared: truncated toward zero; NaN and out-of-range give 0.
int sr_to_int(float sr);
// Formats an ADV/REP text (with the record) or, for SRC, the search text, into out[256].
// `kind` is copied as given into the first line. Returns the text's length.
int format_announce(char* out, const char* kind, const PeerRecord& self);
int format_search(char* out, const char* kind, const char* search);
// Fills app, nid, tags, sr and blocksize of `slot` from a NUL-terminated message. Values are
// clipped to their fields. 0, or -1 (slot untouched) when one of the four labels is missing.
int parse_announce(const char* text, PeerRecord& slot);
// Copies what a message announces (app, nid, tags, sr, blocksize) from one record to another.
void copy_announced(PeerRecord& dst, const PeerRecord& src);
// Appends `tag` and the separator; false (list unchanged) when it does not fit.
bool add_tag(PeerRecord& self, const char* tag);
// Replaces the tag list with the non-empty texts that fit, in order.
void set_tags(PeerRecord& self, const std::vector<std::string>& texts);
// Tags of an ADV are wanted by the search text (a '*' in it accepts everything).
bool adv_wanted(const char* search, const char* peer_tags);
// An SRC's search text matches the own tags (a '*' in it matches everything).
bool src_matches(const char* own_tags, const char* peer_search);
// The line's leading decimal integer, 0 when none (clamped to int).
int leading_int(const char* line);
// Keyword of a protocol line: the line without its CR and LF.
std::string keyword(const char* line);
// An address in network byte order as dotted decimal text.
std::string dotted(uint32_t ip);
// Port proposal from one draw of 0..2^31-1: 49150..65533.
int port_from_draw(long r);
// A fresh port proposal: one draw from the system's entropy, mapped by port_from_draw.
int draw_port();
// A proposal p can be taken only when p and its pair p + 1 are both ports (1..65535).
bool proposal_in_range(int p);

}  // namespace seek
}  // namespace vash

// Plain helpers exported unmangled by the plug-in (the ones that take the Pd object live in
// vashseek.cpp).
extern "C" {
char* strip_chars(const char* str, const char* chars) __attribute__((visibility("default")));
// `len` characters of 0-9A-Za-z drawn from the system's entropy, then a NUL (buf holds len + 1).
void UUID_gen(char* buf, int len) __attribute__((visibility("default")));
}
