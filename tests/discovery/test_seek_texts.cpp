// The discovery texts and records: formatting, parsing and its bounds, tags, names, the link state.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <set>

#include "seek_test_util.h"

using namespace vash::seek;
using st::Events;

namespace {

// Builds the record a local instance would hold. nid is copied without a bound, so callers pass at
// most ten characters, and a tag that does not fit is dropped silently because add_tag's answer is
// not looked at.
PeerRecord own(const char* nid, float sr, int bs, std::vector<const char*> tags) {
  PeerRecord r;
  strcpy(r.app, "puredata");
  strcpy(r.nid, nid);
  // The rate goes through sr_to_int first, so the record holds the same whole number that is sent:
  // 44100.7 becomes 44100.
  r.sr = static_cast<float>(sr_to_int(sr));
  r.blocksize = bs;
  for (const char* t : tags) add_tag(r, t);
  return r;
}

// Formats into a buffer of message size and checks that the returned count is the text's real
// length, which a cut-off text would break. The check is not fatal, so the text is returned and
// compared in any case.
std::string announce(const char* kind, const PeerRecord& r) {
  char buf[kMessageSize];
  int n = format_announce(buf, kind, r);
  EXPECT_EQ(n, static_cast<int>(strlen(buf)));
  return buf;
}

}  // namespace

TEST(SeekTexts, AnnouncementsByteForByte) {
  struct Case {
    const char* what;
    // Filled while the table is being built, so a length mismatch inside announce is reported
    // before any case is compared and without the case's name.
    std::string got;
    std::string want;
  } cases[] = {
      {"the ADV of abc", announce("ADV", own("abc", 44100, 64, {"drums", "bass"})),
       "Qarn-ADV\r\nAPP:puredata\r\nNID:abc\r\nTAG:drums,bass,\r\nSMP:44100|64\r\n"},
      {"fraction of the rate dropped", announce("ADV", own("abc", 44100.7f, 64, {})),
       "Qarn-ADV\r\nAPP:puredata\r\nNID:abc\r\nTAG:\r\nSMP:44100|64\r\n"},
      {"kind as given", announce("adv", own("n", 48000, 128, {"x"})),
       "Qarn-adv\r\nAPP:puredata\r\nNID:n\r\nTAG:x,\r\nSMP:48000|128\r\n"},
      {"REP", announce("REP", own("abcdefghij", 96000, 64, {"keys"})),
       "Qarn-REP\r\nAPP:puredata\r\nNID:abcdefghij\r\nTAG:keys,\r\nSMP:96000|64\r\n"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  char buf[kMessageSize];
  // A search has the same four labels as an announcement but fills in only TAG. The search text
  // gets no comma after it, while in an announcement each tag is followed by one, and SMP keeps
  // its bare bar.
  format_search(buf, "SRC", "drums");
  EXPECT_STREQ(buf, "Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:drums\r\nSMP:|\r\n");
  format_search(buf, "SRC", "");
  EXPECT_STREQ(buf, "Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:\r\nSMP:|\r\n");

  // The longest own record still fits the 256-byte buffer whole.
  PeerRecord big = own("0123456789", 2147483520.0f, INT_MAX, {});
  // 63 characters and their comma make 64, the most a tag list takes. The lines then come to 10 +
  // 14 + 16 + 70 + 27 = 137 characters, with ten digits each for rate and block size.
  add_tag(big, std::string(63, 't').c_str());
  std::string text = announce("ADV", big);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_LT(text.size(), 256u);
}

TEST(SeekTexts, SampleRateAsSentAndCompared) {
  struct Case {
    float sr;
    int want;
  } cases[] = {{44100.5f, 44100}, {44100.99f, 44100}, {48000, 48000}, {-1.5f, -1},
               {NAN, 0},          {INFINITY, 0},      {3e9f, 0}};
  // Fractions are cut toward zero, so -1.5 gives -1 and not -2. NaN, infinity and 3e9, which lies
  // above the int range, must give 0, since a plain cast of such values is undefined in C++.
  for (auto& c : cases) EXPECT_EQ(sr_to_int(c.sr), c.want) << c.sr;
}

// All four labels must be present, whatever their case; the first line is not required, as the
// text starting at APP shows. Values end at a CR or at the end of the text and are clipped to
// their fields. Unreadable numbers become 0, and a block size above the int range becomes INT_MAX.
TEST(SeekTexts, ParseFillsTheSlot) {
  struct Case {
    const char* what;
    std::string text;
    int result;
    const char *app, *nid, *tags;
    float sr;
    int bs;
  } cases[] = {
      {"an ADV", st::adv_text("abc", "drums,bass,"), 0, "puredata", "abc", "drums,bass,", 44100,
       64},
      {"an SRC", "Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:bass\r\nSMP:|\r\n", 0, "", "", "bass", 0, 0},
      {"labels in any case", "qarn-adv\r\napp:x\r\nnid:y\r\ntag:z,\r\nsmp:22050|32\r\n", 0, "x",
       "y", "z,", 22050, 32},
      {"values clipped to their fields",
       "Qarn-ADV\r\nAPP:" + std::string(30, 'a') + "\r\nNID:" + std::string(15, 'n') +
           "\r\nTAG:" + std::string(80, 't') + "\r\nSMP:44100|64\r\n",
       0, "aaaaaaaaaaaaaaaaaaa", "nnnnnnnnnn", "tttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt",
       44100, 64},
      {"no CR after the last value", "Qarn-ADV\r\nAPP:p\r\nNID:q\r\nSMP:1|2\r\nTAG:end", 0, "p",
       "q", "end", 1, 2},
      {"SMP without bar", "Qarn-ADV\r\nAPP:p\r\nNID:q\r\nTAG:\r\nSMP:48000\r\n", 0, "p", "q", "",
       48000, 0},
      {"SMP unreadable", "Qarn-ADV\r\nAPP:p\r\nNID:q\r\nTAG:\r\nSMP:x|y\r\n", 0, "p", "q", "", 0,
       0},
      {"fractional rate, huge block size", "APP:\rNID:\rTAG:\rSMP:44100.5|99999999999\r", 0, "",
       "", "", 44100.5f, INT_MAX},
      {"NID missing", "Qarn-ADV\r\nAPP:p\r\nTAG:t\r\nSMP:1|2\r\n", -1, "old", "old", "old", 7, 7},
      {"SMP missing", "Qarn-ADV\r\nAPP:p\r\nNID:q\r\nTAG:t\r\n", -1, "old", "old", "old", 7, 7},
      {"empty text", "", -1, "old", "old", "old", 7, 7},
  };
  for (auto& c : cases) {
    // The slot starts with recognisable values. A failed parse must leave every one of them, even
    // when some labels were found, and a successful one must replace them all, also with empty
    // texts and zeros.
    PeerRecord slot;
    strcpy(slot.app, "old");
    strcpy(slot.nid, "old");
    strcpy(slot.tags, "old");
    slot.sr = 7;
    slot.blocksize = 7;
    EXPECT_EQ(parse_announce(c.text.c_str(), slot), c.result) << c.what;
    EXPECT_STREQ(slot.app, c.app) << c.what;
    EXPECT_STREQ(slot.nid, c.nid) << c.what;
    EXPECT_STREQ(slot.tags, c.tags) << c.what;
    // An exact comparison is fine here because 44100.5 has an exact float form. Parsing keeps the
    // fraction that sending drops.
    EXPECT_EQ(slot.sr, c.sr) << c.what;
    EXPECT_EQ(slot.blocksize, c.bs) << c.what;
  }
}

TEST(SeekTexts, ParseNeverReadsPastTheMessage) {
  // Each text ends right before an inaccessible page: a read past its NUL faults.
  const long page = sysconf(_SC_PAGESIZE);
  // Two pages are mapped in one piece so that the second is certain to follow the first directly;
  // it then loses all access rights.
  char* mem = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  const char* texts[] = {
      "APP:NID:TAG:SMP:",
      "APP:\rNID:\rTAG:\rSMP:44100|",
      "APP:abc\rNID:0123456789abcdef\rTAG:xxxxxxxxxxxxxxxxxxxxxxxx\rSMP:1e",
      "TAG:t\rSMP:|\rNID:n\rAPP:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "SMP:     \r\n|\r\n  APP:NID:TAG:",
  };
  for (const char* t : texts) {
    size_t n = strlen(t) + 1;
    // Places the terminator on the last readable byte. The 16 characters of the first text take 17
    // bytes, so they start 17 bytes before the page's end.
    char* at = mem + page - n;
    memcpy(at, t, n);
    PeerRecord slot;
    // All these texts hold the four labels, so they parse although the labels stand back to back,
    // in another order or with values cut short.
    EXPECT_EQ(parse_announce(at, slot), 0) << t;
    // A length below the field's size shows that the terminator lies inside the field, also where
    // the value sent was longer than it.
    EXPECT_LT(strlen(slot.app), sizeof slot.app);
    EXPECT_LT(strlen(slot.nid), sizeof slot.nid);
    EXPECT_LT(strlen(slot.tags), sizeof slot.tags);
  }
  munmap(mem, 2 * page);
}

// A tag costs its length plus one for the comma, and the whole list may have 64 characters. With
// 60 characters and a comma in place 61 are used, so "bcd" would need 65 and is refused, while
// "bc" fills the list to exactly 64.
TEST(SeekTexts, TagListLimits) {
  struct Step {
    enum { kAdd, kList } op;
    std::vector<std::string> args;
    // Looked at for kAdd steps only; set_tags gives no answer that is checked here.
    bool ok;
    // nullptr leaves the exact text unchecked; the length and tag_end checks still run.
    const char* tags;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"63 characters fit an empty list",
       {{Step::kAdd, {std::string(63, 'a')}, true, nullptr}}},
      {"64 characters do not", {{Step::kAdd, {std::string(64, 'a')}, false, ""}}},
      {"a list, then addtag appends",
       {{Step::kList, {"drums", "bass"}, true, "drums,bass,"},
        {Step::kAdd, {"keys"}, true, "drums,bass,keys,"}}},
      {"a bang empties the list",
       {{Step::kAdd, {"x"}, true, "x,"}, {Step::kList, {}, true, ""}}},
      {"numbers as rendered", {{Step::kList, {"1", "foo"}, true, "1,foo,"}}},
      {"list skips what does not fit or is empty",
       {{Step::kList, {std::string(64, 'a'), "", "b", std::string(62, 'c'), "d"}, true,
         "b,d,"}}},
      {"an empty tag appends a lone separator", {{Step::kAdd, {""}, true, ","}}},
      {"the room shrinks",
       {{Step::kAdd, {std::string(60, 'a')}, true, nullptr},
        {Step::kAdd, {"bcd"}, false, nullptr},
        {Step::kAdd, {"bc"}, true, nullptr}}},
  };
  for (auto& c : cases) {
    PeerRecord r;
    for (auto& s : c.steps) {
      std::string before = r.tags;
      if (s.op == Step::kAdd) {
        EXPECT_EQ(add_tag(r, s.args[0].c_str()), s.ok) << c.what;
        if (!s.ok) {
          // A refused tag must not leave a part of itself or a stray comma behind.
          EXPECT_EQ(before, r.tags) << c.what;
        }
      } else {
        // Replaces the whole list, so no arguments empty it. Tags that do not fit are skipped and
        // later ones still tried: after "b," the 62 c's would make 65 characters, yet "d" goes in.
        // Empty tags are skipped too, whereas add_tag appends a comma for them.
        set_tags(r, s.args);
      }
      if (s.tags) {
        EXPECT_STREQ(r.tags, s.tags) << c.what;
      }
      EXPECT_LE(strlen(r.tags), 64u) << c.what;
      EXPECT_EQ(r.tag_end, strlen(r.tags)) << c.what;  // later addtags append at the end
    }
  }
  // The last case above checks only upper bounds; this one pins the full length.
  PeerRecord full;
  add_tag(full, std::string(60, 'a').c_str());
  add_tag(full, "bc");
  EXPECT_EQ(strlen(full.tags), 64u);
}

TEST(SeekTexts, CoreMessagesNameAndSearch) {
  struct NameCase {
    const char* arg;
    const char* nid;  // nullptr: drawn
    std::vector<std::string> lines;
  } names[] = {
      {"abcdefghij", "abcdefghij", {}},
      {"abcdefghijk", "abcdefghij",
       {"vashseek: warning: name (1st arg) too long, clipped to 10char"}},
      {"", nullptr, {}},
      {nullptr, nullptr, {}},
  };
  for (auto& c : names) {
    SeekCore core(c.arg, 44100, 64);
    Events ev(core);
    // The constructor's messages wait as events until they are polled, so those about the name can
    // still be collected after it has returned.
    ev.poll();
    std::string nid = core.self().nid;
    std::vector<std::string> lines;
    for (auto& e : ev.all) lines.push_back(e.text);
    if (c.nid) {
      EXPECT_EQ(nid, c.nid);
      EXPECT_EQ(lines, c.lines);
    } else {
      // An empty and a null name are treated alike: nine letters and digits are drawn, one fewer
      // than a given name may have, and the drawn name is reported.
      EXPECT_EQ(nid.size(), 9u);
      EXPECT_EQ(nid.find_first_not_of(
                    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                std::string::npos);
      EXPECT_EQ(lines, std::vector<std::string>{"vashseek: your name is: " + nid});
    }
    EXPECT_STREQ(core.self().app, "puredata");
    EXPECT_EQ(core.search_text(), "*");
  }
  {
    // Two nameless objects created one right after the other are told apart.
    SeekCore a(nullptr, 44100, 64), b(nullptr, 44100, 64);
    EXPECT_STRNE(a.self().nid, b.self().nid);
  }

  SeekCore core("me", 44100.9f, 64);
  // "me" is a valid name and causes no message, so the single event expected below can only come
  // from the refused tag.
  Events ev(core);
  EXPECT_EQ(core.self().sr, 44100.0f);
  // With its comma this tag would need 65 characters.
  core.addtag(std::string(64, 'x').c_str());
  ev.poll();
  ASSERT_EQ(ev.all.size(), 1u);
  EXPECT_EQ(ev.all[0].kind, Event::kError);
  EXPECT_EQ(ev.all[0].text, "vashseek: tag string too long");
  core.list({"drums", "bass"});
  core.addtag("keys");
  EXPECT_STREQ(core.self().tags, "drums,bass,keys,");
}

TEST(SeekTexts, NewPeerRules) {
  // The own name has the full ten characters, so a longer name that begins with it becomes equal
  // once clipped: "abcdefghijk" counts as the own announcement, while the shorter "abcdefghi" is a
  // peer of its own.
  SeekCore core("abcdefghij", 44100, 64);
  struct Case {
    std::string nid;
    int want;
  } cases[] = {{"abcdefghij", -1}, {"abcdefghijk", -1}, {"abcdefghi", 1}, {"other", 1}};
  for (auto& c : cases) {
    // Must succeed before the next check, because is_new_peer judges what the parse has put into
    // the slot. Each round overwrites slot 0.
    ASSERT_EQ(core.parse_announce_msg(0, st::adv_text(c.nid, "").c_str()), 0);
    EXPECT_EQ(core.is_new_peer(0), c.want) << c.nid;
  }
  EXPECT_EQ(core.parse_announce_msg(1, st::adv_text("x", "").c_str()), -1);
  EXPECT_EQ(core.parse_announce_msg(-1, st::adv_text("x", "").c_str()), -1);
  EXPECT_EQ(core.is_new_peer(1), -2);  // nothing outside the table is ever new
  EXPECT_EQ(core.parse_announce_msg(0, "Qarn-ADV\r\nAPP:\r\n"), -1);
  // The name is that of the last case above, so this line depends on the order of the table.
  EXPECT_STREQ(core.peer(0).nid, "other");  // a failed parse leaves the slot alone
}

TEST(SeekTexts, SearchTextAndFilters) {
  struct Case {
    const char* search;
    const char* tags;
    bool adv;  // an ADV with these tags is taken up
    bool src;  // an SRC with this search text is answered by an instance with these tags
  } cases[] = {
      {"bass", "drums,bass,", true, true}, {"BASS", "drums,bass,", true, true},
      {"keys", "drums,bass,", false, false}, {"*", "", true, true},
      {"", "drums,", true, true},          {"x*y", "abc", true, true},
  };
  // The two filters take their arguments in opposite order: search text first for an ADV, tags
  // first for an SRC. Both ignore case, and an empty search or one with an asterisk anywhere lets
  // the tags through, as "x*y" does with "abc".
  for (auto& c : cases) {
    EXPECT_EQ(adv_wanted(c.search, c.tags), c.adv) << c.search << " / " << c.tags;
    EXPECT_EQ(src_matches(c.tags, c.search), c.src) << c.search << " / " << c.tags;
  }
  SeekCore core("me", 44100, 64);
  // The search text is clipped to 63 characters, whereas a tag that is too long is refused whole.
  core.search(std::string(70, 's').c_str());
  EXPECT_EQ(core.search_text(), std::string(63, 's'));
  core.search("");
  EXPECT_EQ(core.search_text(), "");
  core.stop();
}

TEST(SeekTexts, StripCharsUuidAndPortDraw) {
  struct Case {
    const char *text, *set, *want;
  } cases[] = {{"NEGOACK\n\r", "\n\r", "NEGOACK"},
               {"\r\nFC_CH\n\r", "\r\n", "FC_CH"},
               {"", "abc", ""},
               {"abc", "", "abc"},
               {"a-b-c", "-", "abc"},
               {"xxxx", "x", ""}};
  for (auto& c : cases) {
    // Characters of the set are removed wherever they stand, not just at the ends. The result is a
    // heap string that the caller must free, and it is an empty string, not null, when nothing
    // remains.
    char* s = strip_chars(c.text, c.set);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.want) << c.text;
    free(s);
  }

  char buf[20];
  // Filled with another character so that the empty result proves a terminator was written even
  // for a length of 0.
  memset(buf, '#', sizeof buf);
  UUID_gen(buf, 0);
  EXPECT_STREQ(buf, "");
  // Names come from the system's entropy: drawn in a row (within one second), they differ.
  std::set<std::string> names;
  for (int i = 0; i < 20; i++) {
    // UUID_gen writes the terminator after the characters asked for, so nine of them need ten
    // bytes.
    char a[10];
    UUID_gen(a, 9);
    EXPECT_EQ(strlen(a), 9u);
    EXPECT_EQ(std::string(a).find_first_not_of(
                  "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << a;
    names.insert(a);
  }
  // The set drops duplicates, so a repeated name shows as a smaller size. Nine places with 62
  // characters each allow about 1.35e16 names, which makes a chance repeat in 20 draws negligible.
  EXPECT_EQ(names.size(), 20u) << "a name repeated";

  // 131072 steps of the draw move the port by one, starting from 49150. The largest draw,
  // 2147483647, gives 16383 whole steps and so 65533.
  struct Draw {
    long r;
    int p;
  } draws[] = {{0, 49150}, {131071, 49150}, {131072, 49151}, {2147483647L, 65533}};
  for (auto& d : draws) EXPECT_EQ(port_from_draw(d.r), d.p) << d.r;
}

// The negotiation's line reader keeps sockGets' rules and adds a time limit for a whole line.
TEST(SeekTexts, LineReaderAsSockGetsWithATimeLimit) {
  using namespace std::chrono_literals;
  // Longer than the 64 KiB of input a read accepts while it waits for a line to end.
  const std::string crs(70000, '\r');
  struct Case {
    const char* what;
    std::string sent;  // then the sender stays connected, silent
    unsigned count;
    // A result of 0 or more is the line's length without its end, -2 means the time limit passed
    // and -3 that the line was too long.
    std::vector<std::pair<int, std::string>> reads;  // result and text of each read
    // Shows how much each read consumed. After "NEGOACK" the CR stays unread and is dropped by the
    // next read, so one CR is left after "NEGOOK". An overlong line stays in the socket entirely:
    // all 10 bytes in the third case. For the CR flood, up to 66 KiB may be gone, which leaves at
    // least 70001 - 67584 = 2417.
    size_t left;  // bytes still unread after the reads (at least that many for the CR flood)
  } cases[] = {
      {"peer lines end LF CR", "NEGOACK\n\rNEGOOK\n\r", 255, {{7, "NEGOACK"}, {6, "NEGOOK"}}, 1},
      {"a line of count characters", "abc\nxy\n", 3, {{3, "abc"}, {2, "xy"}}, 0},
      // A peer's long line ends the read where it passes the count, nothing more taken.
      {"a longer line ends the read", "abcdef\nxy\n", 3, {{-3, ""}}, 10},
      {"count 0 takes empty lines only", "\r\nab\n", 0, {{0, ""}, {-3, ""}}, 3},
      {"CRs anywhere are dropped", "a\rb\r\r\n", 255, {{2, "ab"}}, 0},
      {"more than 64 KiB of CRs is no line", crs + "x", 255, {{-3, ""}}, 70001 - 66 * 1024},
      {"no newline: the limit passes", "part", 255, {{-2, ""}}, 0},
      {"nothing at all: the limit passes", "", 255, {{-2, ""}}, 0},
  };
  for (auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int big = 1 << 20;
    // The write below happens before anything is read, in the same thread. If the 70001 bytes of
    // the CR flood did not fit the buffer, it would block forever.
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_EQ(write(sv[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    vash::StopToken tok;
    for (auto& [result, text] : c.reads) {
      char buf[kMessageSize];
      strcpy(buf, "unset");
      EXPECT_EQ(read_line_within(sv[0], buf, c.count, tok, 100ms), result) << c.what;
      if (result > 0) {
        EXPECT_EQ(std::string(buf), text) << c.what;
      }
    }
    std::vector<char> rest(c.sent.size() + 1);
    // The sender is still connected, so a blocking receive would hang when nothing is left.
    // Without waiting it returns -1 then, which the comparison below turns into 0.
    ssize_t n = recv(sv[0], rest.data(), rest.size(), MSG_DONTWAIT);
    if (c.sent.size() > 65536) {
      EXPECT_GE(n, static_cast<ssize_t>(c.left)) << c.what;
    } else {
      EXPECT_EQ(std::max<ssize_t>(n, 0), static_cast<ssize_t>(c.left)) << c.what;
    }
    close(sv[0]);
    close(sv[1]);
  }
  // The end of the stream, and a stop, end a read at once with -1.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "abc", 3), 3);
  close(sv[1]);
  vash::StopToken tok;
  char buf[kMessageSize];
  // Three characters without a newline are not handed out as a line when the stream ends. The long
  // limit makes the cause plain: had the time run out, the result would be -2.
  EXPECT_EQ(read_line_within(sv[0], buf, 255, tok, 10000ms), -1);
  close(sv[0]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The token is stopped before the read begins, and the other end stays open, so only the stop
  // can end this read.
  tok.stop();
  EXPECT_EQ(read_line_within(sv[0], buf, 255, tok, 10000ms), -1);
  close(sv[0]);
  close(sv[1]);
}

// A write to a peer that reads nothing gives up at its limit instead of blocking; one that
// fits goes out whole.
TEST(SeekTexts, WritesGiveUpAtTheirLimit) {
  using namespace std::chrono_literals;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  vash::StopToken tok;
  EXPECT_TRUE(write_within(sv[0], "NEGOOK\n\r", tok, 100ms));
  char got[16] = {0};
  EXPECT_EQ(read(sv[1], got, sizeof got), 8);
  const std::string big(64 * 1024, 'p');
  bool gave_up = false;
  // Nothing reads from sv[1] any more, so its buffer fills up and a write fails. The bound of 1000
  // rounds, 62.5 MiB in all, keeps the test finite if that never happens.
  for (int i = 0; i < 1000 && !gave_up; i++) gave_up = !write_within(sv[0], big.c_str(), tok, 100ms);
  EXPECT_TRUE(gave_up) << "the writes never filled the peer's buffer";
  EXPECT_FALSE(write_within(sv[0], "", tok, 100ms)) << "an empty text is no line";
  close(sv[0]);
  close(sv[1]);
}

// The link state as both sides move it: each side in and out, the server's talk that holds
// back only its own peer, and the two overlaps (a crossing taken up by the higher side while
// its own client ends; the own client at the own server, linked on both ends).
TEST(SeekTexts, TheLinkIsOneStateWhicheverSideHoldsIt) {
  using S = Link::State;
  // Both are in network byte order, the form used in socket addresses and in the ip of a record;
  // the ports given to the helper below are in host order.
  const uint32_t ip1 = htonl(0x0a000001), ip2 = htonl(0x0a000002);
  auto from = [](uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    return a;
  };
  auto peer = [](const char* nid, uint32_t ip) {
    PeerRecord p;
    strcpy(p.nid, nid);
    p.ip = ip;
    return p;
  };
  struct Step {
    // Performs the step on the link and checks the answer of the call; the state it leaves is
    // compared afterwards by the loop.
    std::function<bool(Link&)> act;  // false when the step's answer is not the one wanted
    S state;
    // False while a side holds the link, and also in the idle state as long as a talk with ip1 is
    // open. end_server closes that talk even when the caller was refused, so the link can be
    // handed over again.
    bool hand_over_ip1;  // may_hand_over(ip1) afterwards
  };
  // The own side is "me" at ip2. admit with false as last argument only asks and leaves the state
  // alone; with true it takes the link for the server. In a crossing the names decide: against
  // "zed" the caller is refused, against "abe" admitted, with the same addresses. end_client then
  // must not disturb the server's hold.
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"the client's way in and out",
       {{[&](Link& l) { l.begin_client(0, peer("abe", ip1)); return l.client_slot() == 0; },
         S::kClient, false},
        {[](Link& l) { l.client_agreed(); return l.client_linked(); }, S::kLinked, false},
        {[](Link& l) { l.end_client(); return l.last_client_linked() && l.client_slot() == -1; },
         S::kIdle, true}}},
      {"the server's way in and out; its talk holds back only its peer",
       {{[&](Link& l) { l.talk(ip1); return l.may_hand_over(ip2); }, S::kIdle, false},
        {[&](Link& l) { return l.admit("me", ip2, from(ip1, 4000), false); }, S::kIdle, false},
        {[&](Link& l) { return l.admit("me", ip2, from(ip1, 4000), true); }, S::kServer, false},
        {[](Link& l) { l.server_agreed(); return l.server_linked(); }, S::kLinked, false},
        {[&](Link& l) { return !l.admit("me", ip2, from(ip2, 4000), true); }, S::kLinked, false},
        {[](Link& l) { l.end_server(); return !l.server_linked(); }, S::kIdle, true}}},
      {"a crossing: the lower side refuses, the higher takes it up while its client ends",
       {{[&](Link& l) { l.begin_client(0, peer("zed", ip1)); return true; }, S::kClient, false},
        {[&](Link& l) { l.talk(ip1); return !l.admit("me", ip2, from(ip1, 4000), true); },
         S::kClient, false},
        {[&](Link& l) { return !l.admit("me", ip2, from(ip2, 4000), true); }, S::kClient, false},
        {[](Link& l) { l.end_server(); l.end_client(); return !l.last_client_linked(); }, S::kIdle,
         true},
        {[&](Link& l) { l.begin_client(0, peer("abe", ip1)); return true; }, S::kClient, false},
        {[&](Link& l) { l.talk(ip1); return l.admit("me", ip2, from(ip1, 4000), true); },
         S::kServer, false},
        {[](Link& l) { l.end_client(); return true; }, S::kServer, false},
        {[](Link& l) { l.server_agreed(); return true; }, S::kLinked, false},
        {[](Link& l) { l.end_server(); return true; }, S::kIdle, true}}},
      {"the own client at the own server: linked until both ends have ended",
       {{[&](Link& l) {
           // By name alone "zed" was refused in the crossing above. Here the caller has the own ip
           // and the very port the client connected from, so it is admitted.
           l.begin_client(0, peer("zed", ip2));
           l.client_connected(from(ip2, 5000));
           l.talk(ip2);
           return l.admit("me", ip2, from(ip2, 5000), true);
         },
         S::kServer, false},
        {[](Link& l) { l.client_agreed(); l.server_agreed(); return true; }, S::kLinked, false},
        {[](Link& l) { l.end_server(); return true; }, S::kLinked, false},
        {[](Link& l) { l.end_client(); return l.last_client_linked(); }, S::kIdle, true}}},
  };
  for (const Case& cs : cases) {
    // A fresh link for each case, but one link for all its steps: each step builds on the state
    // the previous one left, so their order matters and a first failure can cause later ones.
    Link l;
    EXPECT_EQ(l.state(), S::kIdle) << cs.what;
    for (size_t i = 0; i < cs.steps.size(); i++) {
      const Step& st = cs.steps[i];
      EXPECT_TRUE(st.act(l)) << cs.what << ", step " << i;
      EXPECT_EQ(l.state(), st.state) << cs.what << ", step " << i;
      EXPECT_EQ(l.may_hand_over(ip1), st.hand_over_ip1) << cs.what << ", step " << i;
    }
  }
}
