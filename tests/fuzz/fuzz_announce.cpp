// The discovery texts: any received announcement (as the listener and the search hand it on:
// at most 255 bytes, cut at the first NUL) through the parser, the filters and the peer table
// of an object; and records built from the input through formatting and back.
//
// Checked: a text the parser refuses leaves the slot as it was; an accepted one fills app,
// name and tags with terminated texts that fit their fields, hold no CR and repeat what
// follows their labels in the text; a formatted announcement of a record (values of the
// characters tags and names are made of) parses back to the same record; tag lists stay
// terminated and within their room.
//
// Script: a selector byte, then the text (mode 0) or the record's parts (modes 1 and 2).
#include <strings.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "seek_core.h"
#include "seek_texts.h"

using vash::seek::PeerRecord;

namespace {

const char* find_label(const char* text, const char* label) { return strcasestr(text, label); }

// An accepted value repeats the text after its label, holds no CR and fits its field.
void check_value(const char* value, size_t field, const char* text, const char* label) {
  const size_t len = strnlen(value, field);
  VFUZZ_CHECK(len < field, "%s value not terminated inside its field", label);
  VFUZZ_CHECK(!std::strchr(value, '\r'), "%s value holds a CR", label);
  const char* at = find_label(text, label);
  VFUZZ_CHECK(at && std::strncmp(value, at + 4, len) == 0, "%s value is not what the text says",
              label);
}

void parse_any(vfuzz::Input& in) {
  std::vector<uint8_t> raw = in.bytes(vash::seek::kLineMax);
  std::string text(raw.begin(), raw.end());
  text = text.c_str();  // up to the first NUL, as the receivers terminate it
  PeerRecord slot;
  std::memset(static_cast<void*>(&slot), 0x5a, sizeof slot);
  const PeerRecord before = slot;
  const int r = vash::seek::parse_announce(text.c_str(), slot);
  VFUZZ_CHECK(r == 0 || r == -1, "parse_announce returned %d", r);
  if (r < 0) {
    VFUZZ_CHECK(std::memcmp(&slot, &before, sizeof slot) == 0, "a refused text changed the slot");
    return;
  }
  check_value(slot.app, sizeof slot.app, text.c_str(), "APP:");
  check_value(slot.nid, sizeof slot.nid, text.c_str(), "NID:");
  check_value(slot.tags, sizeof slot.tags, text.c_str(), "TAG:");
  (void)vash::seek::sr_to_int(slot.sr);
  // What the listener and the search then do with it.
  (void)vash::seek::adv_wanted("*", slot.tags);
  (void)vash::seek::adv_wanted(slot.app, slot.tags);
  (void)vash::seek::src_matches(slot.tags, slot.nid);
  VFUZZ_CHECK(vash::seek::adv_wanted("a*", slot.tags) && vash::seek::src_matches("", "*"),
              "a '*' does not accept everything");
  PeerRecord copy;
  vash::seek::copy_announced(copy, slot);
  VFUZZ_CHECK(std::strcmp(copy.tags, slot.tags) == 0 && std::strcmp(copy.nid, slot.nid) == 0,
              "copy_announced lost a value");

  // The object's own peer table.
  static vash::seek::SeekCore core("fuzzer", 44100, 64);
  VFUZZ_CHECK(core.parse_announce_msg(0, text.c_str()) == 0, "the object refused a good text");
  const int fresh = core.is_new_peer(0);
  VFUZZ_CHECK(fresh == 1 || fresh == -1 || fresh == -2, "is_new_peer returned %d", fresh);
  VFUZZ_CHECK(core.parse_announce_msg(vash::seek::kPeerSlots, text.c_str()) == -1 &&
                  core.parse_announce_msg(-1, text.c_str()) == -1,
              "a slot outside the table was written");
  const PeerRecord p = core.peer(0);
  VFUZZ_CHECK(std::strcmp(p.nid, slot.nid) == 0, "the table holds another name");

  // Numbers and keywords as the negotiation reads them, on the same bytes.
  (void)vash::seek::leading_int(text.c_str());
  const std::string kw = vash::seek::keyword(text.c_str());
  VFUZZ_CHECK(kw.find_first_of("\r\n") == std::string::npos, "a keyword keeps a CR or LF");
}

// A text of the characters names and tags are made of.
std::string word(vfuzz::Input& in, size_t most) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
  std::string s;
  for (size_t n = in.u8() % (most + 1); n > 0; n--) s += chars[in.u8() % (sizeof chars - 1)];
  return s;
}

void round_trip(vfuzz::Input& in) {
  PeerRecord self;
  std::string app = word(in, sizeof self.app - 1), nid = word(in, vash::seek::kNameMax);
  std::memcpy(self.app, app.c_str(), app.size() + 1);
  std::memcpy(self.nid, nid.c_str(), nid.size() + 1);
  std::vector<std::string> tags;
  for (int k = in.below(8); k > 0; k--) tags.push_back(word(in, 20));
  vash::seek::set_tags(self, tags);
  VFUZZ_CHECK(std::strlen(self.tags) <= static_cast<size_t>(vash::seek::kTagsMax),
              "tag list past its room");
  for (int k = in.below(4); k > 0; k--) {
    std::string t = word(in, 40);
    const std::string was = self.tags;
    if (!vash::seek::add_tag(self, t.c_str()))
      VFUZZ_CHECK(was == self.tags, "a tag that did not fit changed the list");
    VFUZZ_CHECK(std::strlen(self.tags) <= static_cast<size_t>(vash::seek::kTagsMax),
                "tag list past its room");
  }
  int32_t sr_bits = in.i32();
  std::memcpy(&self.sr, &sr_bits, 4);
  if (in.flag()) self.sr = static_cast<float>(in.u32() % 400000);
  self.blocksize = in.i32();

  char text[vash::seek::kMessageSize];
  const int len = vash::seek::format_announce(text, in.flag() ? "ADV" : "REP", self);
  VFUZZ_CHECK(len >= 0 && len < vash::seek::kMessageSize && text[len] == '\0',
              "announcement of %d characters", len);
  PeerRecord back;
  VFUZZ_CHECK(vash::seek::parse_announce(text, back) == 0, "own announcement refused: %s", text);
  VFUZZ_CHECK(std::strcmp(back.app, self.app) == 0 && std::strcmp(back.nid, self.nid) == 0 &&
                  std::strcmp(back.tags, self.tags) == 0,
              "announcement does not parse back: %s", text);
  VFUZZ_CHECK(vash::seek::sr_to_int(back.sr) == vash::seek::sr_to_int(self.sr) ||
                  std::fabs(static_cast<double>(vash::seek::sr_to_int(self.sr))) > 16777216.0,
              "sample rate %d parses back as %d", vash::seek::sr_to_int(self.sr),
              vash::seek::sr_to_int(back.sr));
  VFUZZ_CHECK(back.blocksize == self.blocksize, "block size %d parses back as %d",
              static_cast<int>(self.blocksize), static_cast<int>(back.blocksize));

  // A search for one of the own tags finds this record; its SRC carries the search text.
  const std::string search = word(in, vash::seek::kSearchMax);
  char src[vash::seek::kMessageSize];
  vash::seek::format_search(src, "SRC", search.c_str());
  PeerRecord asked;
  VFUZZ_CHECK(vash::seek::parse_announce(src, asked) == 0 && search == asked.tags,
              "search text does not parse back: %s", src);
  if (!search.empty() && std::strstr(self.tags, search.c_str()))
    VFUZZ_CHECK(vash::seek::src_matches(self.tags, asked.tags) &&
                    vash::seek::adv_wanted(search.c_str(), self.tags),
                "a search for an own tag is not matched");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::Input in(data, size);
  if (in.u8() % 3 == 0)
    parse_any(in);
  else
    round_trip(in);
  return 0;
}
