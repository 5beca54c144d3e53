// The discovery core against peers that do not play by the rules, in a private network:
// what each of them can cost (SeekBounds), and the pairing secret (SeekSecret): strangers
// with a wrong secret or none never get a "connect", objects with the same secret pair.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <deque>
#include <regex>

#include "seek_negotiation.h"
#include "seek_test_util.h"
#include "seek_trust.h"

using namespace st;
using vash::seek::kNegotiationPort;
using vash::seek::kReplyPort;
namespace seek = vash::seek;

namespace {

const std::string kLongLine =
    "vashseek: peer sent a line longer than 255 characters, connection closed";

std::string rep_text(const std::string& nid, const std::string& tags) {
  return adv_text(nid, tags, 44100, 64, "REP");
}
const std::string kSrcAll = "Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:*\r\nSMP:|\r\n";

size_t connects(const std::vector<Event>& ev) {
  size_t n = 0;
  for (auto& e : ev) n += e.kind == Event::kConnect;
  return n;
}

// True when the connection is closed by the peer, without reading what it sent.
bool closed_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

seek::Key key_of(const std::string& secret) {
  seek::Key k;
  EXPECT_TRUE(k.set(secret.data(), secret.size()));
  return k;
}

// The stamps of the peers the tests play: one run, counted on.
seek::Stamper& peer_stamps() {
  static seek::Stamper s = [] {
    seek::Stamper t;
    t.renew();
    return t;
  }();
  return s;
}

// An announcement with the AUTH line a peer with `secret` adds, stamped at `when` (now
// unless told otherwise).
std::string with_proof(const std::string& text, const std::string& secret,
                       const unsigned char* answered = nullptr,
                       uint32_t when = seek::wall_seconds()) {
  unsigned char stamp[seek::kStampBytes];
  peer_stamps().next(when, stamp);
  return text + seek::announce_proof(key_of(secret), text.c_str(), answered, stamp);
}

// The stamp of a received SRC's AUTH line.
bool src_nonce(const std::string& datagram, unsigned char nonce[seek::kNonceBytes]) {
  size_t at = datagram.find("AUTH:");
  return at != std::string::npos &&
         seek::from_hex(datagram.c_str() + at + 5, seek::kStampBytes, nonce);
}

// The ends of a connection as the two sides see them.
seek::Ends ends_of(int fd, bool server) {
  sockaddr_in local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
  getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl);
  const sockaddr_in& c = server ? remote : local;
  const sockaddr_in& s = server ? local : remote;
  return {c.sin_addr.s_addr, c.sin_port, s.sin_addr.s_addr, s.sin_port};
}

// One side of the negotiation played by the library itself, as a peer with `secret` (none
// when empty) would: the client's agreed port, or -1.
int peer_client(int fd, const std::string& secret) {
  vash::StopToken tok;
  seek::Dialogue d(fd, tok, [](const char*) {}, "lost", 3000ms);
  seek::Trust t;
  if (!secret.empty()) t.key = key_of(secret);
  t.ends = ends_of(fd, false);
  return seek::client_dialogue(d, 44100, &t);
}

bool peer_server(int fd, const std::string& secret) {
  vash::StopToken tok;
  seek::Dialogue d(fd, tok, [](const char*) {}, "lost", 3000ms);
  seek::Trust t;
  if (!secret.empty()) t.key = key_of(secret);
  t.ends = ends_of(fd, true);
  return seek::server_dialogue(d, 44100, &t).kind == seek::ServerResult::kAgreed;
}

std::string hex(const unsigned char* b, size_t n) { return seek::to_hex(b, n); }

}  // namespace

// ---- bounds ----

// A line longer than the buffer ends the negotiation where it comes, on either side and at
// any step, without waiting for its end or for the read time limit (10 s here).
TEST(SeekBounds, ALongLineEndsTheNegotiationAtOnce) {
  NEED_PRIVATE_NETWORK();
  // A line that never ends, more than the connection's buffers hold.
  const std::string flood(32 << 20, 'x');
  // The server's side: the test is the client, says `said` lines, then floods.
  const std::vector<std::string> script = {"NEGOSTART\n\r", "44100\n\r", "50000\n\r"};
  for (size_t said = 0; said <= script.size(); said++) {
    auto core = make_core("me");
    Events ev(*core);
    Fd c(tcp_connect(kNegotiationPort));
    ASSERT_GE(c, 0);
    for (size_t i = 0; i < said; i++) {
      write_all(c, script[i]);
      EXPECT_TRUE(read_line(c)) << "server, step " << i;
    }
    EXPECT_LT(send_some(c, flood), flood.size()) << "server after " << said << ": read it all";
    EXPECT_TRUE(read_to_end(c)) << "server after " << said << ": still connected";
    EXPECT_TRUE(ev.wait_line(kLongLine)) << "server after " << said << "\n" << ev.dump();
    EXPECT_EQ(connects(ev.all), said == script.size() ? 1u : 0u) << ev.dump();
    Fd next(negotiate_with_server(50010));
    EXPECT_GE(next, 0) << "server after " << said << ": the next peer was not served";
  }
  // The client's side: the test is the server, answers `said` lines, then floods.
  const std::vector<std::string> answers = {"NEGOACK\n\r", "NEGOOK\n\r", "NEGOOK\n\r"};
  for (size_t said = 0; said <= answers.size(); said++) {
    Fd neg(tcp_listen(kNegotiationPort));
    auto core = make_core("me");
    Events ev(*core);
    Fd c(adv_until_connected(neg, adv_text("peer1", "")));
    ASSERT_GE(c, 0);
    for (size_t i = 0; i < said; i++) {
      EXPECT_TRUE(read_line(c)) << "client, step " << i;
      write_all(c, answers[i]);
    }
    EXPECT_TRUE(read_line(c)) << "client, step " << said;  // start, rate, proposal, FC_CH
    EXPECT_LT(send_some(c, flood), flood.size()) << "client after " << said << ": read it all";
    EXPECT_TRUE(read_to_end(c)) << "client after " << said << ": still connected";
    EXPECT_TRUE(ev.wait_line(kLongLine)) << "client after " << said << "\n" << ev.dump();
    EXPECT_EQ(connects(ev.all), said == answers.size() ? 1u : 0u) << ev.dump();
  }
}

// Connections that say nothing wait beside each other, at most four; each is given up after
// the read time limit; a real peer is served beside them at once.
TEST(SeekBounds, AtMostFourConnectionsWaitAndEachGivesUp) {
  NEED_PRIVATE_NETWORK();
  {
    auto core = make_core("me");  // 10 s for a start line
    Events ev(*core);
    std::this_thread::sleep_for(200ms);  // the server listens
    std::deque<Fd> silent;
    for (int i = 0; i < 8; i++) {
      silent.emplace_back(tcp_connect_from(("127.0.0." + std::to_string(10 + i)).c_str(),
                                           kNegotiationPort));
      ASSERT_GE(silent.back(), 0) << i;
    }
    auto closed = [&] {
      size_t n = 0;
      for (auto& s : silent) n += closed_now(s);
      return n;
    };
    for (int i = 0; i < 100 && closed() < 4; i++) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closed(), 4u) << "eight waiting connections, four kept";
    for (int i = 4; i < 8; i++) EXPECT_FALSE(closed_now(silent[i])) << "the newest are kept";
    Fd real(negotiate_with_server(50010));
    EXPECT_GE(real, 0) << "the waiting connections held the server\n" << ev.dump();
  }
  {
    // Given up after its time, also while the server serves a link.
    SeekConfig cfg = fast_config();
    cfg.read_timeout = 1000ms;
    auto core = make_core("me", 44100, {}, cfg);
    Events ev(*core);
    Fd link(negotiate_with_server(50010));
    ASSERT_GE(link, 0);
    Fd c(tcp_connect(kNegotiationPort));
    ASSERT_GE(c, 0);
    for (int i = 0; i < 10; i++) {  // the heartbeat goes on meanwhile
      write_all(link, "FC_CH\n\r");
      EXPECT_EQ(read_line(link), "FC_ACK\n\r");
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(closed_by_peer(c)) << "a silent connection is kept beyond its time";
    EXPECT_TRUE(ev.wait_line("vashseek: peer sent nothing for 1 s, connection closed"))
        << ev.dump();
  }
}

// One host cannot keep the others out of the waiting room: while the server spends its
// negotiation limit on one of that host's connections and the rest of them fill the room,
// a real peer from another host still gets a place and is served next.
TEST(SeekBounds, OneHostCannotFillTheWaitingRoom) {
  NEED_PRIVATE_NETWORK();
  SeekConfig cfg = fast_config();
  cfg.negotiation_limit = 1500ms;
  auto core = make_core("me", 44100, {}, cfg);
  Events ev(*core);
  std::this_thread::sleep_for(200ms);  // the server listens
  std::deque<Fd> stranger;
  for (int i = 0; i < 6; i++) {
    stranger.emplace_back(tcp_connect_from("127.0.0.2", kNegotiationPort));
    ASSERT_GE(stranger.back(), 0) << i;
    write_all(stranger.back(), "NEGOSTART\n\r");
  }
  std::this_thread::sleep_for(300ms);  // one is served and stalls, the room is full
  Fd real(negotiate_with_server(50010));
  EXPECT_GE(real, 0) << "the stranger's connections kept the real peer out\n" << ev.dump();
}

// A connect that gets no answer (a full backlog drops the SYN) is given up after the
// connect time-out, by the negotiation client and by the REP sender; the system's own would
// take about two minutes.
TEST(SeekBounds, ConnectsGiveUpAfterTheirTimeOut) {
  NEED_PRIVATE_NETWORK();
  SeekConfig cfg = fast_config();
  cfg.connect_timeout = 300ms;
  struct Case {
    const char* what;
    uint16_t port;
    std::string trigger;
    const char* line;
  } cases[] = {
      {"negotiation client", kNegotiationPort, adv_text("peer1", ""),
       "could not connect to peer on port 8022"},
      {"REP", kReplyPort, kSrcAll, "could not send REP"},
  };
  for (auto& cs : cases) {
    Fd full(tcp_listen(cs.port, 0));
    Fd filler(tcp_connect(cs.port));
    ASSERT_GE(filler, 0) << cs.what;
    auto core = make_core("me", 44100, {"bass"}, cfg);
    Events ev(*core);
    for (int i = 0; i < 30 && !Events::has_line(ev.all, cs.line); i++) {
      send_discovery(cs.trigger);
      ev.wait_line(cs.line, 100ms);
    }
    EXPECT_TRUE(Events::has_line(ev.all, cs.line)) << cs.what << "\n" << ev.dump();
    EXPECT_TRUE(Events::has_line(ev.all, "vashseek: myClientSocket: ERROR connecting"))
        << cs.what;
  }
}

// A peer that keeps the negotiation going without ever agreeing (every proposal refused,
// answers never read, lines that come slowly) is given up at the negotiation limit or after
// 64 refused proposals, whichever comes first.
TEST(SeekBounds, EndlessNegotiationsEnd) {
  NEED_PRIVATE_NETWORK();
  SeekConfig cfg = fast_config();
  cfg.negotiation_limit = 300ms;
  cfg.read_timeout = 300ms;
  const std::string gave_up = "vashseek: negotiation not done within 0.3 s, connection closed";
  const std::string too_many = "vashseek: no port agreed after 64 proposals, connection closed";
  std::string batch;
  for (int i = 0; i < 2000; i++) batch += "0\n\r";  // never a port
  // The server's side: the test is the client.
  struct Case {
    const char* what;
    Ms gap;     // between proposals
    bool read;  // the answers are read
    const std::string& line;
  } cases[] = {{"refused again and again", 0ms, true, too_many},
               {"answers never read", 0ms, false, too_many},
               {"slow proposals", 100ms, true, gave_up}};
  for (auto& cs : cases) {
    auto core = make_core("me", 44100, {}, cfg);
    Events ev(*core);
    Fd c(tcp_connect(kNegotiationPort));
    ASSERT_GE(c, 0);
    write_all(c, "NEGOSTART\n\r");
    EXPECT_EQ(read_line(c), "NEGOACK\n\r");
    write_all(c, "44100\n\r");
    EXPECT_EQ(read_line(c), "NEGOOK\n\r");
    for (int i = 0; i < 200 && !Events::has_line(ev.all, cs.line); i++) {
      if (cs.read) {
        write_all(c, "0\n\r");
        read_line(c, 500ms);
        std::this_thread::sleep_for(cs.gap);
      } else {
        send_some(c, batch, 20ms);
      }
      ev.poll();
    }
    EXPECT_TRUE(ev.wait_line(cs.line)) << cs.what << "\n" << ev.dump();
    EXPECT_TRUE(read_to_end(c)) << cs.what << ": still negotiating";
    EXPECT_FALSE(has_outlets(ev.all)) << cs.what;
  }
  // The client's side: a server that refuses every proposal, at once or slowly. The client
  // gives its server the read limit more, since it may be serving another peer first.
  for (Ms gap : {0ms, 100ms}) {
    Fd neg(tcp_listen(kNegotiationPort));
    auto core = make_core("me", 44100, {}, cfg);
    Events ev(*core);
    Fd c(adv_until_connected(neg, adv_text("peer1", "")));
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_line(c), "NEGOSTART\n\r");
    write_all(c, "NEGOACK\n\r");
    EXPECT_EQ(read_line(c), "44100\n\r");
    write_all(c, "NEGOOK\n\r");
    for (int i = 0; i < 200 && read_line(c, 1000ms); i++) {
      std::this_thread::sleep_for(gap);
      write_all(c, "NEGOFAIL\n\r");
    }
    if (gap == 0ms) {
      EXPECT_TRUE(ev.wait_line(too_many)) << ev.dump();
      EXPECT_EQ(ev.count_line("vashseek: PORT not accepted"), 64u);
    } else {
      EXPECT_TRUE(ev.wait_line("vashseek: negotiation not done within 0.6 s, connection closed"))
          << ev.dump();
    }
    EXPECT_FALSE(has_outlets(ev.all));
  }
}

// A peer that failed costs no more than a short back-off: the server does not pause after
// it, the listener passes over its announcements for the back-off and meanwhile takes up
// the others, also those that came while it tried the failed peer.
TEST(SeekBounds, AFailedPeerCostsAShortBackOff) {
  NEED_PRIVATE_NETWORK();
  {
    SeekConfig cfg = fast_config();
    cfg.retry = 20000ms;  // were a failed first read to pause the server, this would show
    auto core = make_core("me", 44100, {}, cfg);
    Events ev(*core);
    {
      Fd gone(tcp_connect(kNegotiationPort));
    }
    {
      Fd bad(tcp_connect(kNegotiationPort));
      write_all(bad, "HELLO\n\r");
      EXPECT_TRUE(closed_by_peer(bad));
    }
    Fd real(negotiate_with_server(50010));
    EXPECT_GE(real, 0) << ev.dump();
    EXPECT_TRUE(ev.wait_line("START error"));
  }
  {
    // 127.0.0.2 refuses; 127.0.0.3 is a real peer's server.
    Fd real(tcp_listen_on("127.0.0.3", kNegotiationPort));
    ASSERT_GE(real, 0);
    SeekConfig cfg = fast_config();
    cfg.backoff = 60000ms;
    auto core = make_core("me", 44100, {}, cfg);
    Events ev(*core);
    const std::string refused = "could not connect to peer on port 8022";
    for (int i = 0; i < 30; i++) {
      send_discovery_from(adv_text("strngr", ""), "127.0.0.2");
      ev.wait([](auto&) { return false; }, 20ms);
    }
    EXPECT_EQ(ev.count_line(refused), 1u) << "the refusing peer was tried again\n" << ev.dump();
    Fd c;
    for (int i = 0; i < 20 && c < 0; i++) {
      send_discovery_from(adv_text("peer1", ""), "127.0.0.3");
      c = tcp_accept(real, 100ms);
    }
    EXPECT_GE(c, 0) << "the real peer was not taken up\n" << ev.dump();
  }
  {
    // 127.0.0.2 drops the SYNs; the real peer announces while it is being tried.
    Fd dropping(tcp_listen_on("127.0.0.2", kNegotiationPort, 0));
    Fd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = addr_of("127.0.0.2", kNegotiationPort);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Fd real(tcp_listen_on("127.0.0.3", kNegotiationPort));
    ASSERT_GE(real, 0);
    SeekConfig cfg = fast_config();
    cfg.connect_timeout = 500ms;
    auto core = make_core("me", 44100, {}, cfg);
    Events ev(*core);
    // Handed over: the slot is taken while the connection is tried.
    for (int i = 0; i < 20 && core->last_slot() != 0; i++) {
      send_discovery_from(adv_text("strngr", ""), "127.0.0.2");
      for (int k = 0; k < 10 && core->last_slot() != 0; k++) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(core->last_slot(), 0) << ev.dump();
    send_discovery_from(adv_text("peer1", ""), "127.0.0.3");  // once, during the attempt
    Fd c(tcp_accept(real, 3000ms));
    EXPECT_GE(c, 0) << "the announcement heard during the failed attempt was dropped\n"
                    << ev.dump();
  }
}

// ---- the secret ----

// With a secret, announcements carry one more line: a stamp (run, count, clock) and an
// HMAC-SHA-256 over the text, computed here from the documented recipe with the library's
// primitives alone. The secret itself is never sent or shown; cleared, the announcements are
// plain again.
TEST(SeekSecret, AnnouncementsCarryAProofAndNeverTheSecret) {
  NEED_PRIVATE_NETWORK();
  ASSERT_GE(sodium_init(), 0);
  const std::string secret = "s3cret-w0rd";
  Fd group(group_receiver());  // the core's listener stays out
  auto core = make_core("abc", 44100, {"drums"});
  Events ev(*core);
  ASSERT_TRUE(recv_datagram(group)) << "the announcer is up";
  core->set_secret(secret.data(), secret.size());
  EXPECT_TRUE(ev.wait_line("vashseek: secret set"));
  EXPECT_TRUE(core->has_secret());
  ASSERT_EQ(core->send_qarn_msg("ADV", 0), 256);
  std::optional<std::string> d;
  for (int i = 0; i < 5; i++) {
    d = recv_datagram(group);
    if (d && d->find("AUTH:") != std::string::npos) break;
  }
  ASSERT_TRUE(d);
  const std::string text = "Qarn-ADV\r\nAPP:puredata\r\nNID:abc\r\nTAG:drums,\r\nSMP:44100|64\r\n";
  ASSERT_EQ(d->substr(0, text.size()), text);
  std::smatch m;
  const std::string rest = d->substr(text.size(), d->find('\0') - text.size());
  ASSERT_TRUE(std::regex_match(rest, m, std::regex("AUTH:([0-9a-f]{32}):([0-9a-f]{64})\r\n")))
      << rest;
  EXPECT_EQ(d->size(), 256u);
  EXPECT_EQ(d->find_first_not_of('\0', text.size() + rest.size()), std::string::npos);
  // key = HMAC(secret, "vashseek pairing key 1\0"); mac = HMAC(key, "vashseek announcement
  // 2\0" 00 <16 zero bytes> stamp text); stamp = run (8 bytes), count, UTC seconds (4 bytes
  // each, big endian).
  unsigned char key[32], mac[32], nonce[16];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>("vashseek pairing key 1"), 23);
  crypto_auth_hmacsha256_final(&st, key);
  ASSERT_EQ(sodium_hex2bin(nonce, 16, m[1].str().c_str(), 32, nullptr, nullptr, nullptr), 0);
  std::string msg = std::string("vashseek announcement 2", 24) + std::string(17, '\0');
  msg.append(reinterpret_cast<char*>(nonce), 16);
  msg += text;
  crypto_auth_hmacsha256_init(&st, key, sizeof key);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  crypto_auth_hmacsha256_final(&st, mac);
  EXPECT_EQ(m[2].str(), hex(mac, 32));
  EXPECT_EQ(d->find(secret), std::string::npos);
  auto be32 = [](const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  const long at = static_cast<long>(be32(nonce + 12)), now = static_cast<long>(time(nullptr));
  EXPECT_LE(std::abs(at - now), 5) << "the stamp carries the sender's clock";
  EXPECT_GE(be32(nonce + 8), 1u);

  // A search asks with a proof too, and a fresh nonce each time.
  core->search("bass");
  std::optional<std::string> src;
  for (int i = 0; i < 10; i++) {
    src = recv_datagram(group);
    if (src && src->compare(0, 8, "Qarn-SRC") == 0) break;
  }
  ASSERT_TRUE(src);
  EXPECT_TRUE(std::regex_search(*src, std::regex("^Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:bass\r\nSMP:\\|\r\n"
                                                 "AUTH:[0-9a-f]{32}:[0-9a-f]{64}\r\n")))
      << *src;
  EXPECT_NE(src->substr(src->find("AUTH:"), 37), d->substr(d->find("AUTH:"), 37));
  // The same run, counted on.
  unsigned char src_stamp[16];
  ASSERT_TRUE(src_nonce(*src, src_stamp));
  EXPECT_EQ(memcmp(src_stamp, nonce, 8), 0);
  EXPECT_GT(be32(src_stamp + 8), be32(nonce + 8));

  core->set_secret("", 0);
  EXPECT_TRUE(ev.wait_line("vashseek: secret cleared"));
  EXPECT_FALSE(core->has_secret());
  ASSERT_EQ(core->send_qarn_msg("ADV", 0), 256);
  // The change is announced too; what was signed before it may still be on its way, so the
  // last announcement is the one that counts.
  std::optional<std::string> last;
  for (int i = 0; i < 10 && (d = recv_datagram(group, 1500ms)); i++)
    if (d->compare(0, 8, "Qarn-ADV") == 0) last = d;
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, text + std::string(256 - text.size(), '\0')) << "plain once cleared";
  ev.poll();
  for (auto& e : ev.all) EXPECT_EQ(e.text.find(secret), std::string::npos) << e.text;
}

// A stranger without the secret, or with another one, never gets a "connect": neither as a
// client of the object's server nor as the server its client meets. Each is refused with
// one line, and a peer with the secret pairs afterwards.
TEST(SeekSecret, StrangersNeverGetAConnect) {
  NEED_PRIVATE_NETWORK();
  const std::string secret = "same-secret";
  const std::string no_proof = "vashseek: negotiation from 127.0.0.1 without proof of the secret, refused";
  const std::string wrong = "vashseek: negotiation from 127.0.0.1 with a wrong proof of the secret, refused";
  // The server's side: the test is the stranger client; after the acknowledge it says...
  struct Server {
    const char* what;
    std::function<void(int)> act;
    const std::string& line;
  } servers[] = {
      {"no secret: the sample rate", [](int c) { write_all(c, "44100\n\r"); }, no_proof},
      {"a malformed challenge", [](int c) { write_all(c, "NEGOAUTH 12zz\n\r"); }, no_proof},
      {"another secret",
       [](int c) {
         unsigned char nc[16] = {1}, ns[16], mac[32];
         write_all(c, "NEGOAUTH " + hex(nc, 16) + "\n\r");
         auto a = read_line(c);
         ASSERT_TRUE(a && a->size() == 9 + 32 + 1 + 64 + 2) << (a ? *a : "none");
         ASSERT_TRUE(seek::from_hex(a->c_str() + 9, 16, ns));
         seek::negotiation_mac(key_of("other-secret"), false, nc, ns, ends_of(c, false), mac);
         write_all(c, "NEGOPROOF " + hex(mac, 32) + "\n\r");
       },
       wrong},
      {"the server's own answer sent back",
       [](int c) {
         unsigned char nc[16] = {2};
         write_all(c, "NEGOAUTH " + hex(nc, 16) + "\n\r");
         auto a = read_line(c);
         ASSERT_TRUE(a && a->size() == 9 + 32 + 1 + 64 + 2);
         write_all(c, "NEGOPROOF " + a->substr(9 + 33, 64) + "\n\r");
       },
       wrong},
      {"no proof after the challenge",
       [](int c) {
         unsigned char nc[16] = {3};
         write_all(c, "NEGOAUTH " + hex(nc, 16) + "\n\r");
         EXPECT_TRUE(read_line(c));
         write_all(c, "44100\n\r");
       },
       no_proof},
  };
  for (auto& cs : servers) {
    auto core = make_core("me");
    core->set_secret(secret.data(), secret.size());
    Events ev(*core);
    Fd c(tcp_connect(kNegotiationPort));
    ASSERT_GE(c, 0);
    write_all(c, "NEGOSTART\n\r");
    EXPECT_EQ(read_line(c), "NEGOACK\n\r") << cs.what;
    cs.act(c);
    EXPECT_EQ(read_line(c), "NEGOFAIL\n\r") << cs.what;
    EXPECT_TRUE(read_to_end(c)) << cs.what;
    EXPECT_TRUE(ev.wait_line(cs.line)) << cs.what << "\n" << ev.dump();
    EXPECT_FALSE(has_outlets(ev.all)) << cs.what;
    // A peer with the secret is served next and pairs.
    Fd real(tcp_connect(kNegotiationPort));
    ASSERT_GE(real, 0);
    const int p = peer_client(real, secret);
    EXPECT_GE(p, 49150) << cs.what << "\n" << ev.dump();
    ASSERT_TRUE(ev.wait(has_outlets)) << cs.what << "\n" << ev.dump();
    std::vector<std::string> want = {"port " + std::to_string(p + 1),
                                     "connect 127.0.0.1 " + std::to_string(p)};
    EXPECT_EQ(ev.outlets(), want) << cs.what;
  }

  // The client's side: the test is the stranger server the object's client meets.
  const std::string c_no = "vashseek: peer 127.0.0.1 answered without proof of the secret, negotiation refused";
  const std::string c_wrong = "vashseek: peer 127.0.0.1 answered with a wrong proof of the secret, negotiation refused";
  auto answer_with = [](const std::string& key, bool swap_ends) {
    return [key, swap_ends](int c, const std::string& challenge) {
      unsigned char nc[16], ns[16] = {7}, mac[32];
      ASSERT_TRUE(seek::from_hex(challenge.c_str() + 9, 16, nc));
      seek::Ends e = ends_of(c, true);
      if (swap_ends) std::swap(e.client_port, e.server_port);  // as a relay would see them
      seek::negotiation_mac(key_of(key), true, nc, ns, e, mac);
      write_all(c, "NEGOAUTH " + hex(ns, 16) + " " + hex(mac, 32) + "\n\r");
    };
  };
  struct Client {
    const char* what;
    std::function<void(int, const std::string&)> act;
    const std::string& line;
  } clients[] = {
      // A server without a secret takes the challenge for a sample rate and refuses it.
      {"no secret", [](int c, const std::string&) { write_all(c, "NEGOFAIL\n\r"); }, c_no},
      {"another secret", answer_with("other-secret", false), c_wrong},
      {"the right secret for other ends (a relay)", answer_with(secret, true), c_wrong},
  };
  for (auto& cs : clients) {
    Fd neg(tcp_listen(kNegotiationPort));
    auto core = make_core("me");
    core->set_secret(secret.data(), secret.size());
    Events ev(*core);
    Fd c(adv_until_connected(neg, [&] { return with_proof(adv_text("peer1", ""), secret); }));
    ASSERT_GE(c, 0) << cs.what << "\n" << ev.dump();
    EXPECT_EQ(read_line(c), "NEGOSTART\n\r") << cs.what;
    write_all(c, "NEGOACK\n\r");
    auto challenge = read_line(c);
    ASSERT_TRUE(challenge) << cs.what;
    EXPECT_TRUE(std::regex_match(*challenge, std::regex("NEGOAUTH [0-9a-f]{32}\n\r")))
        << *challenge;
    cs.act(c, *challenge);
    // Nothing more from the client: not even its sample rate.
    EXPECT_EQ(read_until(c, "\n\r", 1000ms), std::nullopt) << cs.what;
    EXPECT_TRUE(ev.wait_line(cs.line)) << cs.what << "\n" << ev.dump();
    EXPECT_FALSE(has_outlets(ev.all)) << cs.what;
  }
}

// Announcements and requests of strangers are ignored with one line per address and cause:
// no negotiation is started, no search answered, no reply taken. The search goes on and
// takes the reply of a peer with the secret.
TEST(SeekSecret, StrangersAnnouncementsAreIgnoredWithOneLine) {
  NEED_PRIVATE_NETWORK();
  const std::string secret = "same-secret";
  const std::string signed_adv = with_proof(adv_text("peer1", "bass,"), secret);
  std::string altered = signed_adv;
  altered.replace(altered.find("bass,"), 5, "keys,");
  struct Case {
    const char* what;
    std::string datagram;
    std::string line;
  } cases[] = {
      {"ADV without proof", adv_text("peer1", "bass,"),
       "vashseek: ADV from 127.0.0.1 without proof of the secret, ignored"},
      {"ADV of another secret", with_proof(adv_text("peer1", "bass,"), "other"),
       "vashseek: ADV from 127.0.0.1 with a wrong proof of the secret, ignored"},
      {"ADV altered after signing", altered,
       "vashseek: ADV from 127.0.0.1 with a wrong proof of the secret, ignored"},
      {"ADV with a cut proof", signed_adv.substr(0, signed_adv.size() - 10) + "\r\n",
       "vashseek: ADV from 127.0.0.1 with a wrong proof of the secret, ignored"},
      {"SRC without proof", kSrcAll,
       "vashseek: SRC from 127.0.0.1 without proof of the secret, ignored"},
  };
  for (auto& cs : cases) {
    Fd neg(tcp_listen(kNegotiationPort));
    Fd rep(tcp_listen(kReplyPort));
    auto core = make_core("me", 44100, {"bass"});
    core->set_secret(secret.data(), secret.size());
    Events ev(*core);
    for (int i = 0; i < 10; i++) {
      send_discovery(cs.datagram);
      EXPECT_LT(tcp_accept(neg, 30ms), 0) << cs.what << ": a negotiation was started";
      EXPECT_LT(tcp_accept(rep, 30ms), 0) << cs.what << ": the search was answered";
    }
    EXPECT_TRUE(ev.wait_line(cs.line)) << cs.what << "\n" << ev.dump();
    EXPECT_EQ(ev.count_line(cs.line), 1u) << cs.what << ": one line per address and cause";
    EXPECT_EQ(core->last_slot(), -1) << cs.what;
  }
  // The search: replies without proof, of another secret, or answering another search are
  // passed over; the peer's reply is taken.
  Fd group(group_receiver());
  Fd neg(tcp_listen(kNegotiationPort));
  SeekConfig cfg = fast_config();
  cfg.reply_time = 20000ms;  // the search outlasts the strangers' replies
  auto core = make_core("me", 44100, {"keys"}, cfg);
  core->set_secret(secret.data(), secret.size());
  Events ev(*core);
  core->search("bass");
  unsigned char nonce[16] = {0};
  for (int i = 0; i < 10; i++) {
    auto d = recv_datagram(group);
    if (d && d->compare(0, 8, "Qarn-SRC") == 0 && src_nonce(*d, nonce)) break;
  }
  unsigned char stale[16] = {9};
  const std::string replies[] = {rep_text("peer1", "bass,"),
                                 with_proof(rep_text("peer1", "bass,"), "other", nonce),
                                 with_proof(rep_text("peer1", "bass,"), secret, stale),
                                 with_proof(rep_text("peer1", "bass,"), secret, nullptr)};
  for (auto& r : replies) {
    Fd c(tcp_connect(kReplyPort));
    ASSERT_GE(c, 0);
    write_all(c, r);
  }
  EXPECT_TRUE(ev.wait([](auto& e) {
    size_t n = 0;
    for (auto& x : e) n += x.text.rfind("vashseek: REP from 127.0.0.1 ", 0) == 0;
    return n == 2;
  })) << ev.dump();
  EXPECT_EQ(ev.count_line("vashseek: REP from 127.0.0.1 without proof of the secret, ignored"), 1u);
  EXPECT_LT(tcp_accept(neg, 200ms), 0) << "a stranger's reply was taken";
  {
    Fd c(tcp_connect(kReplyPort));
    ASSERT_GE(c, 0);
    write_all(c, with_proof(rep_text("peer1", "bass,"), secret, nonce));
  }
  Fd c(tcp_accept(neg));
  EXPECT_GE(c, 0) << "the peer's reply was not taken\n" << ev.dump();
}

// Objects with the same secret pair as before: here one core with itself (its client meets
// its own server), and a core with a peer played by the library, from a search.
TEST(SeekSecret, TheSameSecretPairsAsBefore) {
  NEED_PRIVATE_NETWORK();
  const std::string secret = "same-secret";
  {
    auto core = make_core("me", 44100, {"bass"});
    core->set_secret(secret.data(), secret.size());
    Events ev(*core);
    std::this_thread::sleep_for(150ms);  // the server listens
    bool linked = false;
    for (int i = 0; i < 20 && !linked; i++) {
      send_discovery(with_proof(adv_text("peer1", "bass,"), secret));
      linked = ev.wait([](auto& e) { return connects(e) == 2; }, 100ms);
    }
    ASSERT_TRUE(linked) << ev.dump();
    auto out = ev.outlets();
    ASSERT_EQ(out.size(), 4u);
    int p = std::min(std::stoi(out[0].substr(5)), std::stoi(out[2].substr(5)));
    std::vector<std::string> a = {"port " + std::to_string(p),
                                  "connect 127.0.0.1 " + std::to_string(p + 1)};
    std::vector<std::string> b = {"port " + std::to_string(p + 1),
                                  "connect 127.0.0.1 " + std::to_string(p)};
    std::vector<std::string> first(out.begin(), out.begin() + 2), second(out.begin() + 2, out.end());
    EXPECT_TRUE((first == a && second == b) || (first == b && second == a)) << ev.dump();
  }
  {
    Fd group(group_receiver());
    Fd neg(tcp_listen(kNegotiationPort));
    auto core = make_core("me", 44100, {"keys"});
    core->set_secret(secret.data(), secret.size());
    Events ev(*core);
    core->search("bass");
    unsigned char nonce[16] = {0};
    bool asked = false;
    for (int i = 0; i < 10 && !asked; i++) {
      auto d = recv_datagram(group);
      asked = d && d->compare(0, 8, "Qarn-SRC") == 0 && src_nonce(*d, nonce);
    }
    ASSERT_TRUE(asked);
    {
      Fd r(tcp_connect(kReplyPort));
      write_all(r, with_proof(rep_text("peer1", "bass,"), secret, nonce));
    }
    Fd c(tcp_accept(neg));
    ASSERT_GE(c, 0) << ev.dump();
    EXPECT_TRUE(peer_server(c, secret)) << ev.dump();
    ASSERT_TRUE(ev.wait(has_outlets)) << ev.dump();
    auto out = ev.outlets();
    ASSERT_EQ(out.size(), 2u);
    const int p = std::stoi(out[0].substr(5));
    EXPECT_EQ(out[1], "connect 127.0.0.1 " + std::to_string(p + 1));
  }
}

// A stamp counts once, and only while its clock is within the window of ours either way; a
// count below the highest of its run that comes late (two workers sent at once) counts once
// while it is among the 64 remembered. Runs are told apart.
TEST(SeekSecret, AStampCountsOnceAndWhileRecent) {
  ASSERT_TRUE(seek::trust_ready());
  const uint32_t now = 1800000000u;
  seek::Stamper a, b;
  a.renew();
  b.renew();
  auto stamp = [](seek::Stamper& s, uint32_t count, uint32_t when) {
    std::array<unsigned char, seek::kStampBytes> out{};
    seek::Stamper t = s;  // the same run at the count wanted
    unsigned char tmp[seek::kStampBytes];
    t.next(when, tmp);
    memcpy(out.data(), tmp, seek::kRunBytes);
    for (int i = 0; i < 4; i++) out[8 + i] = static_cast<unsigned char>(count >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) out[12 + i] = static_cast<unsigned char>(when >> (24 - 8 * i));
    return out;
  };
  using V = seek::Freshness::Verdict;
  struct Step {
    const char* what;
    seek::Stamper* run;
    uint32_t count;
    long age;  // seconds before now (negative: after)
    V want;
  } steps[] = {
      {"first of a run", &a, 5, 0, V::kFresh},
      {"the same again", &a, 5, 0, V::kRepeated},
      {"the next, dated a little earlier (a clock stepped back)", &a, 7, 20, V::kFresh},
      {"one skipped, late", &a, 6, 0, V::kFresh},
      {"that one again", &a, 6, 0, V::kRepeated},
      {"far ahead in count", &a, 200, 0, V::kFresh},
      {"more than 64 below the highest", &a, 100, 0, V::kRepeated},
      {"another run, as old as the window allows", &b, 1, 60, V::kFresh},
      {"another run, a second older than that", &b, 2, 61, V::kStale},
      {"another run, a second too far ahead", &b, 3, -61, V::kStale},
      {"a stale one does not count as taken", &b, 2, 0, V::kFresh},
  };
  seek::Freshness f;
  for (auto& st : steps) {
    long off = 0;
    auto bytes = stamp(*st.run, st.count, static_cast<uint32_t>(now - st.age));
    EXPECT_EQ(f.take(bytes.data(), now, seek::kProofWindowSecs, &off), st.want) << st.what;
    EXPECT_EQ(off, -st.age) << st.what;
  }
}

// A secret set after the first announcement (from a [loadbang], say) is announced at once
// with its proof, not a period later; set again and again, it is announced at most once a
// second, the last secret last.
TEST(SeekSecret, ASecretSetLateIsAnnouncedAtOnce) {
  NEED_PRIVATE_NETWORK();
  Fd group(group_receiver());
  auto core = make_core("abc", 44100, {"drums"});  // the period is 20 s
  Events ev(*core);
  auto first = recv_datagram(group);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("AUTH:"), std::string::npos);
  const auto t0 = Clock::now();
  core->set_secret("w0rd-one", 8);
  auto d = recv_datagram(group);
  ASSERT_TRUE(d) << "the secret was not announced";
  EXPECT_LT(Clock::now() - t0, 2000ms);
  EXPECT_EQ(seek::check_announce(key_of("w0rd-one"), d->c_str(), nullptr), seek::Proof::kGood)
      << *d;

  const auto t1 = Clock::now();
  for (int i = 0; i < 50; i++) {
    const std::string w = "w0rd-" + std::to_string(i);
    core->set_secret(w.data(), w.size());
    std::this_thread::sleep_for(20ms);
  }
  const double span = std::chrono::duration<double>(Clock::now() - t1).count();
  std::vector<std::string> advs;
  for (int i = 0; i < 100; i++) {
    auto x = recv_datagram(group, 2500ms);
    if (!x) break;
    advs.push_back(*x);
  }
  ASSERT_FALSE(advs.empty());
  EXPECT_LE(static_cast<double>(advs.size()), span + 2) << "announced more than once a second";
  EXPECT_EQ(seek::check_announce(key_of("w0rd-49"), advs.back().c_str(), nullptr),
            seek::Proof::kGood)
      << "the last secret was not announced";
}

// Captured announcements sent again start nothing and are refused with one line per
// address and cause: one from long ago or from a clock far ahead, and one taken already,
// from the peer's own address or another. The real peer's next announcement is taken up at
// once and pairs. A search sent again is not answered again.
TEST(SeekSecret, ReplayedAnnouncementsCostTheRealPeerNothing) {
  NEED_PRIVATE_NETWORK();
  const std::string secret = "same-secret";
  const uint32_t now = seek::wall_seconds();
  // Lines about a stale proof from `from`, `age` seconds (give or take one, as the second
  // turns) before or after this clock.
  auto stale_lines = [](const Events& ev, const std::string& kind, const std::string& from,
                        long age, const char* side) {
    std::string ages = std::to_string(age - 1) + "|" + std::to_string(age) + "|" +
                       std::to_string(age + 1);
    const std::string addr = std::regex_replace(from, std::regex("\\."), "\\.");
    std::regex rx("vashseek: " + kind + " from " + addr + " with a proof dated (" + ages +
                  ") s " + side + " this machine's clock \\(60 s allowed\\), ignored");
    size_t n = 0;
    for (auto& e : ev.all) n += std::regex_match(e.text, rx);
    return n;
  };
  {
    Fd rep(tcp_listen_on("127.0.0.4", kReplyPort));
    ASSERT_GE(rep, 0);
    auto core = make_core("me", 44100, {"bass"});
    core->set_secret(secret.data(), secret.size());
    Events ev(*core);
    std::this_thread::sleep_for(200ms);  // the listener is up
    const std::string src = with_proof(kSrcAll, secret);
    send_discovery_from(src, "127.0.0.4");
    EXPECT_GE(Fd(tcp_accept(rep, 2000ms)), 0) << "the search was not answered\n" << ev.dump();
    for (const std::string& d : {src, with_proof(kSrcAll, secret, nullptr, now - 3600)}) {
      for (int i = 0; i < 3; i++) send_discovery_from(d, "127.0.0.4");
      EXPECT_LT(Fd(tcp_accept(rep, 300ms)), 0) << "answered again\n" << ev.dump();
    }
    EXPECT_TRUE(ev.wait_line("vashseek: SRC from 127.0.0.4 repeats a proof already taken, ignored"))
        << ev.dump();
    EXPECT_EQ(stale_lines(ev, "SRC", "127.0.0.4", 3600, "before"), 1u) << ev.dump();
  }

  const char* peer = "127.0.0.3";
  Fd real(tcp_listen_on(peer, kNegotiationPort));
  Fd other(tcp_listen_on("127.0.0.4", kNegotiationPort));
  Fd ahead(tcp_listen_on("127.0.0.5", kNegotiationPort));
  ASSERT_TRUE(real >= 0 && other >= 0 && ahead >= 0);
  auto core = make_core("me");
  core->set_secret(secret.data(), secret.size());
  Events ev(*core);
  std::this_thread::sleep_for(200ms);
  auto nothing_started = [&](const char* what) {
    for (int l : {int(real), int(other), int(ahead)})
      EXPECT_LT(Fd(tcp_accept(l, 30ms)), 0) << what << ": a negotiation was started\n"
                                            << ev.dump();
  };
  const std::string adv = adv_text("peer1", "");
  for (int i = 0; i < 3; i++) {
    send_discovery_from(with_proof(adv, secret, nullptr, now - 86400), "127.0.0.4");
    send_discovery_from(with_proof(adv, secret, nullptr, now + 3600), "127.0.0.5");
    nothing_started("old or ahead");
  }
  EXPECT_TRUE(ev.wait([&](auto&) {
    return stale_lines(ev, "ADV", "127.0.0.4", 86400, "before") == 1 &&
           stale_lines(ev, "ADV", "127.0.0.5", 3600, "after") == 1;
  })) << ev.dump();

  // Taken once: the negotiation it starts fails (the peer hangs up), the peer's short
  // back-off passes, then the announcement comes again from both addresses.
  const std::string captured = with_proof(adv, secret);
  send_discovery_from(captured, peer);
  {
    Fd c(tcp_accept(real, 2000ms));
    ASSERT_GE(c, 0) << ev.dump();
  }
  ASSERT_TRUE(ev.wait_line("vashseek: connection probably closed during sockGets")) << ev.dump();
  std::this_thread::sleep_for(400ms);
  for (int i = 0; i < 3; i++) {
    send_discovery_from(captured, "127.0.0.4");
    send_discovery_from(captured, peer);
    nothing_started("replayed");
  }
  for (const char* from : {"127.0.0.4", peer})
    EXPECT_TRUE(ev.wait_line("vashseek: ADV from " + std::string(from) +
                             " repeats a proof already taken, ignored"))
        << ev.dump();
  // The real peer: taken up at its first announcement, and paired.
  send_discovery_from(with_proof(adv, secret), peer);
  Fd c(tcp_accept(real, 1000ms));
  ASSERT_GE(c, 0) << "the real peer was held back\n" << ev.dump();
  EXPECT_TRUE(peer_server(c, secret)) << ev.dump();
  ASSERT_TRUE(ev.wait(has_outlets)) << ev.dump();
  const auto out = ev.outlets();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].rfind("connect 127.0.0.3 ", 0), 0u) << out[1];
  for (const char* from : {"127.0.0.4", peer})
    EXPECT_EQ(ev.count_line("vashseek: ADV from " + std::string(from) +
                            " repeats a proof already taken, ignored"),
              1u);
}

// Without a secret nothing changes: the AUTH line of a peer that has one is passed over,
// and the negotiation goes on from the acknowledge to the sample rate as before. A peer
// with a secret meets such an object as a refused negotiation.
TEST(SeekSecret, WithoutASecretTheWireIsUnchanged) {
  NEED_PRIVATE_NETWORK();
  Fd neg(tcp_listen(kNegotiationPort));
  auto core = make_core("me");
  Events ev(*core);
  Fd c(adv_until_connected(neg, with_proof(adv_text("peer1", ""), "their-secret")));
  ASSERT_GE(c, 0) << "an announcement with a proof was not taken up\n" << ev.dump();
  EXPECT_EQ(read_line(c), "NEGOSTART\n\r");
  write_all(c, "NEGOACK\n\r");
  EXPECT_EQ(read_line(c), "44100\n\r");
  c = -1;
  neg = -1;
  // The object's server and a client with a secret.
  Fd s(tcp_connect(kNegotiationPort));
  ASSERT_GE(s, 0);
  EXPECT_EQ(peer_client(s, "their-secret"), -1);
  EXPECT_TRUE(ev.wait_line("SR do not match, cannot connect")) << ev.dump();
  EXPECT_FALSE(has_outlets(ev.all));
}
