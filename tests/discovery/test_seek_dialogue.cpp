// The discovery core against scripted peers in a private network: announcements, the
// listener, the negotiation dialogue from both sides, the search, and stopping in every
// blocking state.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <set>

#include "seek_test_util.h"

using namespace st;
using vash::seek::kNegotiationPort;
using vash::seek::kReplyPort;

namespace {

// A connection to the port on loopback is refused: nobody listens there. A listener whose
// backlog is full leaves the attempt unanswered, which counts as listening.
bool refused(uint16_t port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a = addr(loopback(), port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return false;
  if (errno == ECONNREFUSED) return true;
  pollfd p{s, POLLOUT, 0};
  if (::poll(&p, 1, 200) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == ECONNREFUSED;
}

}  // namespace

// ---- announcements and the listener ----

TEST(SeekDialogue, AnnouncerSendsAdvDatagrams) {
  NEED_PRIVATE_NETWORK();
  Fd group(group_receiver());
  ASSERT_GE(group, 0);
  auto core = make_core("abc", 44100.7f, {"drums", "bass"});
  auto d = recv_datagram(group);
  ASSERT_TRUE(d);
  std::string text = "Qarn-ADV\r\nAPP:puredata\r\nNID:abc\r\nTAG:drums,bass,\r\nSMP:44100|64\r\n";
  std::string want = text + std::string(256 - text.size(), '\0');
  EXPECT_EQ(*d, want);

  EXPECT_EQ(core->send_qarn_msg("adv", 0), 256);
  d = recv_datagram(group);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->substr(0, 10), "Qarn-adv\r\n");
  EXPECT_EQ(core->send_qarn_msg("xyz", 0), -2);
  EXPECT_EQ(core->send_qarn_msg("SRC REP", 0), 256);  // SRC is looked for before REP
  d = recv_datagram(group);
  ASSERT_TRUE(d);
  std::string src = "Qarn-SRC REP\r\nAPP:\r\nNID:\r\nTAG:*\r\nSMP:|\r\n";
  EXPECT_EQ(*d, src + std::string(256 - src.size(), '\0'));
  EXPECT_FALSE(recv_datagram(group, 300ms)) << "the next ADV waits for the period";
}

TEST(SeekDialogue, ListenerAnswersMatchingSearches) {
  NEED_PRIVATE_NETWORK();
  auto core = make_core("me", 44100, {"drums", "bass"});
  Fd rep(tcp_listen(kReplyPort));
  ASSERT_GE(rep, 0);
  const std::string want = "Qarn-REP\r\nAPP:puredata\r\nNID:me\r\nTAG:drums,bass,\r\nSMP:44100|64\r\n";
  struct Case {
    const char* search;
    bool answered;
  } cases[] = {{"bass", true}, {"keys", false}, {"*", true}, {"BASS", true}, {"", true}};
  for (auto& c : cases) {
    bool answered = false;
    for (int i = 0; i < 10 && !answered; i++) {
      send_discovery(std::string("Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:") + c.search + "\r\nSMP:|\r\n");
      Fd conn(tcp_accept(rep, c.answered ? 200ms : 60ms));
      if (conn < 0) continue;
      answered = true;
      EXPECT_EQ(read_until(conn, "|64\r\n"), want) << c.search;
      EXPECT_TRUE(closed_by_peer(conn)) << "one message per connection";
    }
    EXPECT_EQ(answered, c.answered) << c.search;
  }
}

TEST(SeekDialogue, ListenerPicksPeersByTagAndIgnoresItself) {
  NEED_PRIVATE_NETWORK();
  Fd neg(tcp_listen(kNegotiationPort));
  ASSERT_GE(neg, 0);
  auto core = make_core("me", 44100, {"keys"});
  core->search("bass");
  Events ev(*core);
  // The listener is up once it complains about a datagram without the prefix.
  const std::string invalid = "invalid puredata vashseek message received";
  for (int i = 0; i < 20 && !ev.wait_line(invalid, 50ms); i++) send_discovery("junk");
  ASSERT_TRUE(ev.wait_line(invalid, 0ms)) << ev.dump();
  const size_t invalid_before = ev.count_line(invalid);
  std::string pad(240, 'p');
  struct Case {
    const char* what;
    std::string datagram;
    size_t size;
  } ignored[] = {
      {"tags without the search text", adv_text("peer1", "keys,"), 256},
      {"its own name", adv_text("me", "drums,bass,"), 256},
      {"no NID", "Qarn-ADV\r\nAPP:puredata\r\nTAG:bass,\r\nSMP:44100|64\r\n", 256},
      // Only the first 255 bytes are read: the NID label lies beyond them.
      {"NID past byte 255",
       "Qarn-ADV\r\nAPP:p\r\nTAG:bass\r\nSMP:44100|64\r\nX:" + pad + "\r\nNID:peer1\r\n", 300},
      {"no prefix", "ADV\r\nAPP:p\r\nNID:peer1\r\nTAG:bass\r\nSMP:44100|64\r\n", 256},
  };
  for (auto& c : ignored) {
    for (int i = 0; i < 3; i++) send_discovery(c.datagram, "127.0.0.1", 1901, c.size);
    EXPECT_LT(tcp_accept(neg, 150ms), 0) << c.what;
  }
  EXPECT_TRUE(ev.wait([&](auto&) { return ev.count_line(invalid) == invalid_before + 3; }))
      << ev.dump();
  Fd c(adv_until_connected(neg, adv_text("peer1", "drums,BASS,")));
  EXPECT_GE(c, 0) << "an ADV with matching tags starts a negotiation\n" << ev.dump();
  EXPECT_STREQ(core->peer(0).nid, "peer1");
  EXPECT_EQ(core->last_slot(), 0);
  // Taking a peer up refuses nobody: no word of it.
  ev.wait([](auto&) { return false; }, 200ms);
  EXPECT_EQ(ev.count_line("vashseek: max number of peer reached... will not accept connections\n"),
            0u)
      << ev.dump();
}

// ---- the negotiation client ----

TEST(SeekDialogue, ClientHappyPathAndHeartbeat) {
  NEED_PRIVATE_NETWORK();
  Fd neg(tcp_listen(kNegotiationPort));
  auto core = make_core("me");
  Events ev(*core);
  Fd c(adv_until_connected(neg, adv_text("peer1", "x,")));
  ASSERT_GE(c, 0) << ev.dump();
  EXPECT_EQ(read_line(c), "NEGOSTART\n\r");
  write_all(c, "NEGOACK\n\r");
  EXPECT_EQ(read_line(c), "44100\n\r");
  write_all(c, "NEGOOK\n\r");
  auto prop = read_line(c);
  ASSERT_TRUE(prop);
  int p = std::stoi(*prop);
  EXPECT_EQ(*prop, std::to_string(p) + "\n\r");
  EXPECT_GE(p, 49150);
  EXPECT_LE(p, 65533);
  EXPECT_FALSE(has_outlets(ev.all)) << "nothing before the agreement";
  write_all(c, "NEGOOK\n\r");
  ASSERT_TRUE(ev.wait(has_outlets)) << ev.dump();
  std::vector<std::string> want = {"port " + std::to_string(p),
                                   "connect 127.0.0.1 " + std::to_string(p + 1)};
  EXPECT_EQ(ev.outlets(), want);
  EXPECT_EQ(core->npeers(), 1);
  EXPECT_EQ(core->peer(0).status, 1);

  // Heartbeats: answered, then answered wrongly (carries on), then answered again.
  EXPECT_EQ(read_line(c, 500ms), "FC_CH\n\r");
  write_all(c, "FC_ACK\n\r");
  EXPECT_EQ(read_line(c, 1000ms), "FC_CH\n\r");
  write_all(c, "HELLO\n\r");
  EXPECT_EQ(read_line(c, 1000ms), "FC_CH\n\r");
  EXPECT_TRUE(ev.wait_line("vashseek: ACK error: peer in bad state? will ignore"));
  write_all(c, "FC_ACK\n\r");
  EXPECT_EQ(read_line(c, 1000ms), "FC_CH\n\r");

  // A negotiated peer is known: no second negotiation.
  EXPECT_EQ(core->is_new_peer(0), -2);
  EXPECT_EQ(ev.outlets().size(), 2u);
  // After its hand-over the listener takes no further message: searches go unanswered.
  {
    Fd rep(tcp_listen(kReplyPort));
    ASSERT_GE(rep, 0);
    for (int i = 0; i < 3; i++) send_discovery("Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:*\r\nSMP:|\r\n");
    EXPECT_LT(tcp_accept(rep, 300ms), 0);
  }

  // The peer dies: reported, the slot is free again, the outlets stay silent.
  c = -1;
  EXPECT_TRUE(ev.wait([](const std::vector<Event>& e) {
    return Events::has_line(e, "vashseek: peer died?") ||
           Events::has_line(e, "vashseek: connection broke");
  })) << ev.dump();
  for (int i = 0; i < 50 && core->last_slot() != -1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core->last_slot(), -1);
  EXPECT_EQ(core->peer(0).status, 0);
  EXPECT_EQ(core->npeers(), 0) << "an ended link no longer counts";
  ev.poll();
  EXPECT_EQ(ev.outlets().size(), 2u);

  // No dead end: the listener listens again, and the same peer can be negotiated with anew.
  {
    Fd rep(tcp_listen(kReplyPort));
    ASSERT_GE(rep, 0);
    Fd answer;
    for (int i = 0; i < 10 && answer < 0; i++) {
      send_discovery("Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:*\r\nSMP:|\r\n");
      answer = tcp_accept(rep, 200ms);
    }
    EXPECT_GE(answer, 0) << "searches are answered again";
  }
  Fd again(adv_until_connected(neg, adv_text("peer1", "x,")));
  ASSERT_GE(again, 0) << ev.dump();
  EXPECT_EQ(read_line(again), "NEGOSTART\n\r");
  write_all(again, "NEGOACK\n\r");
  EXPECT_EQ(read_line(again), "44100\n\r");
  write_all(again, "NEGOOK\n\r");
  auto prop2 = read_line(again);
  ASSERT_TRUE(prop2);
  write_all(again, "NEGOOK\n\r");
  EXPECT_TRUE(ev.wait([](const std::vector<Event>& e) {
    size_t n = 0;
    for (auto& x : e) n += x.kind == Event::kConnect;
    return n == 2;
  })) << ev.dump();
  EXPECT_EQ(core->npeers(), 1);
}

TEST(SeekDialogue, ClientFailuresEmitNothing) {
  NEED_PRIVATE_NETWORK();
  // Each script answers NEGOSTART and the sample rate; "" closes the connection.
  struct Case {
    const char* after_start;
    const char* after_sr;
    const char* line;
  } cases[] = {
      {"HELLO\n\r", nullptr, "vashseek: ACK error"},
      {"", nullptr, "vashseek: connection probably closed during sockGets"},
      {"NEGOACK\n\r", "NEGOFAIL\n\r", "vashseek: SR not accepted"},
      {"NEGOACK\n\r", "", "vashseek: connection probably closed during sockGets"},
  };
  for (auto& cs : cases) {
    Fd neg(tcp_listen(kNegotiationPort));
    auto core = make_core("me");
    Events ev(*core);
    Fd c(adv_until_connected(neg, adv_text("peer1", "")));
    ASSERT_GE(c, 0) << cs.line;
    EXPECT_EQ(read_line(c), "NEGOSTART\n\r");
    if (*cs.after_start) write_all(c, cs.after_start);
    else c = -1;
    if (cs.after_sr) {
      EXPECT_EQ(read_line(c), "44100\n\r");
      if (*cs.after_sr) write_all(c, cs.after_sr);
      else c = -1;
    }
    EXPECT_TRUE(ev.wait_line(cs.line)) << cs.line << "\n" << ev.dump();
    if (c >= 0) {
      EXPECT_TRUE(closed_by_peer(c)) << cs.line;
    }
    for (int i = 0; i < 50 && core->last_slot() != -1; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(core->last_slot(), -1) << cs.line;
    EXPECT_EQ(core->npeers(), 0) << cs.line;
    EXPECT_FALSE(has_outlets(ev.all)) << cs.line;
    // No dead end: the next announcement of the peer starts a new negotiation.
    Fd again(adv_until_connected(neg, adv_text("peer1", "")));
    EXPECT_GE(again, 0) << cs.line << ": the listener did not listen again\n" << ev.dump();
    if (again >= 0) {
      EXPECT_EQ(read_line(again), "NEGOSTART\n\r") << cs.line;
    }
  }
}

// A server that refuses the start line takes part in another negotiation (perhaps the one it
// opened towards this object): the client withdraws with a line, emits nothing, and does not
// back off, so the peer's next announcement is taken up at once.
TEST(SeekDialogue, ClientRefusedAtTheStartWithdrawsWithoutBackOff) {
  NEED_PRIVATE_NETWORK();
  SeekConfig cfg = fast_config();
  cfg.backoff = 60000ms;
  Fd neg(tcp_listen(kNegotiationPort));
  auto core = make_core("me", 44100, {}, cfg);
  Events ev(*core);
  const std::string withdrawn =
      "vashseek: peer 127.0.0.1 is in another negotiation or link, ours withdrawn";
  for (int round = 0; round < 3; round++) {
    Fd c(adv_until_connected(neg, adv_text("peer1", "")));
    ASSERT_GE(c, 0) << "round " << round << ": backed off\n" << ev.dump();
    EXPECT_EQ(read_line(c), "NEGOSTART\n\r");
    write_all(c, "NEGOFAIL\n\r");
    EXPECT_TRUE(read_to_end(c)) << "round " << round;
    EXPECT_TRUE(ev.wait([&](auto&) { return ev.count_line(withdrawn) == size_t(round) + 1; }))
        << ev.dump();
    for (int i = 0; i < 50 && core->last_slot() != -1; i++) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ev.count_line("vashseek: ACK error"), 0u) << ev.dump();
  EXPECT_FALSE(has_outlets(ev.all)) << ev.dump();
  EXPECT_EQ(core->npeers(), 0);
}

TEST(SeekDialogue, ClientProposesAgainAfterRefusal) {
  NEED_PRIVATE_NETWORK();
  Fd neg(tcp_listen(kNegotiationPort));
  auto core = make_core("me", 48000);
  Events ev(*core);
  Fd c(adv_until_connected(neg, adv_text("peer1", "", 48000)));
  ASSERT_GE(c, 0);
  EXPECT_EQ(read_line(c), "NEGOSTART\n\r");
  write_all(c, "NEGOACK\n\r");
  EXPECT_EQ(read_line(c), "48000\n\r");
  write_all(c, "NEGOOK\n\r");
  std::vector<int> proposals;
  const int refusals = 7;
  for (int i = 0; i <= refusals; i++) {
    auto prop = read_line(c);
    ASSERT_TRUE(prop);
    proposals.push_back(std::stoi(*prop));
    write_all(c, i < refusals ? "NEGOFAIL\n\r" : "NEGOOK\n\r");
  }
  ASSERT_TRUE(ev.wait(has_outlets)) << ev.dump();
  EXPECT_EQ(ev.count_line("vashseek: PORT not accepted"), static_cast<size_t>(refusals));
  const int p = proposals.back();
  for (int q : proposals) {
    EXPECT_GE(q, 49150);
    EXPECT_LE(q, 65533);
  }
  // The proposals come within milliseconds of each other, yet each is a fresh draw: a
  // repeat among 8 draws of 16384 values is rare, three repeats practically never happen.
  std::set<int> distinct(proposals.begin(), proposals.end());
  EXPECT_GE(distinct.size(), proposals.size() - 2) << "the proposal repeats within a second";
  std::vector<std::string> want = {"port " + std::to_string(p),
                                   "connect 127.0.0.1 " + std::to_string(p + 1)};
  EXPECT_EQ(ev.outlets(), want);
}

TEST(SeekDialogue, ClientCannotConnect) {
  NEED_PRIVATE_NETWORK();
  // Nobody listens on the negotiation port, and the core's own server cannot take it.
  Fd held(tcp_bind_only(kNegotiationPort));
  ASSERT_GE(held, 0);
  auto core = make_core("me");
  Events ev(*core);
  for (int i = 0; i < 20 && !Events::has_line(ev.all, "could not connect to peer on port 8022");
       i++) {
    send_discovery(adv_text("peer1", ""));
    ev.wait([](auto&) { return false; }, 20ms);
  }
  ASSERT_TRUE(ev.wait_line("could not connect to peer on port 8022")) << ev.dump();
  EXPECT_TRUE(ev.wait_line("vashseek: myClientSocket: ERROR connecting"));
  for (int i = 0; i < 50 && core->last_slot() != -1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core->last_slot(), -1);
  // No dead end: the listener takes the peer's next announcement and tries again.
  const std::string refused_line = "could not connect to peer on port 8022";
  for (int i = 0; i < 20 && ev.count_line(refused_line) < 2; i++) {
    send_discovery(adv_text("peer1", ""));
    ev.wait([&](auto&) { return ev.count_line(refused_line) >= 2; }, 100ms);
  }
  EXPECT_GE(ev.count_line(refused_line), 2u) << ev.dump();
}

// ---- the negotiation server ----

TEST(SeekDialogue, ServerHappyPathAndHeartbeat) {
  NEED_PRIVATE_NETWORK();
  auto core = make_core("me");
  Events ev(*core);
  Fd c(negotiate_with_server(50000));
  ASSERT_GE(c, 0) << ev.dump();
  ASSERT_TRUE(ev.wait(has_outlets)) << ev.dump();
  std::vector<std::string> want = {"port 50001", "connect 127.0.0.1 50000"};
  EXPECT_EQ(ev.outlets(), want);
  EXPECT_EQ(core->naccepted(), 1);
  write_all(c, "FC_CH\n\r");
  EXPECT_EQ(read_line(c), "FC_ACK\n\r");
  write_all(c, "SOMETHING ELSE\n\r");
  EXPECT_EQ(read_line(c), "FC_ACK\n\r") << "a wrong heartbeat line is answered all the same";
  EXPECT_TRUE(ev.wait_line("ACK error: peer in bad state? will ignore"));
  // While linked, the linked peer's announcements change nothing; another peer's are turned
  // away, said once however often it announces.
  const std::string full = "vashseek: max number of peer reached... will not accept connections\n";
  for (int i = 0; i < 3; i++) send_discovery(adv_text("peer1", ""));
  ev.wait([](auto&) { return false; }, 200ms);
  EXPECT_EQ(ev.count_line(full), 0u) << ev.dump();
  for (int i = 0; i < 5; i++) send_discovery_from(adv_text("peer2", ""), "127.0.0.2");
  EXPECT_TRUE(ev.wait_line(full)) << ev.dump();
  ev.wait([](auto&) { return false; }, 200ms);
  EXPECT_EQ(ev.count_line(full), 1u) << ev.dump();
  EXPECT_EQ(ev.outlets(), want);
  c = -1;
  EXPECT_TRUE(ev.wait_line("peer died?")) << ev.dump();
  EXPECT_EQ(ev.outlets(), want);
  for (int i = 0; i < 50 && core->naccepted() != 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core->naccepted(), 0) << "the ended link's connection is let go";
  // No dead end: the server serves the next negotiation.
  Fd again(negotiate_with_server(50040));
  ASSERT_GE(again, 0) << ev.dump();
  EXPECT_TRUE(ev.wait([](const std::vector<Event>& e) {
    size_t n = 0;
    for (auto& x : e) n += x.kind == Event::kConnect;
    return n == 2;
  })) << ev.dump();
  std::vector<std::string> both = {"port 50001", "connect 127.0.0.1 50000", "port 50041",
                                   "connect 127.0.0.1 50040"};
  EXPECT_EQ(ev.outlets(), both);
}

TEST(SeekDialogue, ServerComparesSampleRates) {
  NEED_PRIVATE_NETWORK();
  struct Case {
    float own;
    const char* sent;
    bool accepted;
  } cases[] = {{44100, "44100", true},   {44100.5f, "44100", true}, {44100, "48000", false},
               {8000, "48000", false},   {48000, "4800", false},    {44100, "x44100", false}};
  for (auto& cs : cases) {
    auto core = make_core("me", cs.own);
    Events ev(*core);
    Fd c(tcp_connect(kNegotiationPort));
    ASSERT_GE(c, 0);
    write_all(c, "NEGOSTART\n\r");
    EXPECT_EQ(read_line(c), "NEGOACK\n\r");
    write_all(c, std::string(cs.sent) + "\n\r");
    if (cs.accepted) {
      EXPECT_EQ(read_line(c), "NEGOOK\n\r") << cs.own << " / " << cs.sent;
      continue;
    }
    EXPECT_EQ(read_line(c), "NEGOFAIL\n\r") << cs.own << " / " << cs.sent;
    EXPECT_TRUE(closed_by_peer(c));
    EXPECT_TRUE(ev.wait_line("SR do not match, cannot connect"));
    // The server goes on with a new cycle and can still agree.
    Fd again(negotiate_with_server(50010, std::to_string(static_cast<int>(cs.own)).c_str()));
    EXPECT_GE(again, 0) << ev.dump();
    ASSERT_TRUE(ev.wait(has_outlets));
    std::vector<std::string> want = {"port 50011", "connect 127.0.0.1 50010"};
    EXPECT_EQ(ev.outlets(), want) << "nothing from the refused dialogue";
  }
}

TEST(SeekDialogue, ServerPortChecks) {
  NEED_PRIVATE_NETWORK();
  // A proposal p is taken when p and p + 1 are ports (1..65535) and p + 1 can be bound.
  struct Case {
    int busy;  // a port held by the test, -1 none
    std::vector<std::pair<std::string, std::string>> steps;  // proposal, the server's answer
    std::vector<std::string> outlets;
  } cases[] = {
      {50001, {{"50000", "NEGOFAIL\n\r"}, {"50002", "NEGOOK\n\r"}},
       {"port 50003", "connect 127.0.0.1 50002"}},
      {-1, {{"65534", "NEGOOK\n\r"}}, {"port 65535", "connect 127.0.0.1 65534"}},
      {-1,
       {{"65535", "NEGOFAIL\n\r"},
        {"65536", "NEGOFAIL\n\r"},
        {"131071", "NEGOFAIL\n\r"},
        {"99999999999", "NEGOFAIL\n\r"},
        {"0", "NEGOFAIL\n\r"},
        {"-1", "NEGOFAIL\n\r"},
        {"port", "NEGOFAIL\n\r"},
        {"50000", "NEGOOK\n\r"}},
       {"port 50001", "connect 127.0.0.1 50000"}},
  };
  for (auto& cs : cases) {
    Fd busy(cs.busy >= 0 ? tcp_listen(static_cast<uint16_t>(cs.busy)) : -1);
    auto core = make_core("me");
    Events ev(*core);
    Fd c(tcp_connect(kNegotiationPort));
    ASSERT_GE(c, 0);
    write_all(c, "NEGOSTART\n\r");
    EXPECT_EQ(read_line(c), "NEGOACK\n\r");
    write_all(c, "44100\n\r");
    EXPECT_EQ(read_line(c), "NEGOOK\n\r");
    for (auto& [proposal, answer] : cs.steps) {
      write_all(c, proposal + "\n\r");
      EXPECT_EQ(read_line(c), answer) << "proposal " << proposal;
    }
    ASSERT_TRUE(ev.wait(has_outlets)) << ev.dump();
    EXPECT_EQ(ev.outlets(), cs.outlets) << "nothing emitted for a refused proposal";
  }
}

TEST(SeekDialogue, ServerStartsOverAfterBadStart) {
  NEED_PRIVATE_NETWORK();
  auto core = make_core("me");
  Events ev(*core);
  {
    Fd c(tcp_connect(kNegotiationPort));
    write_all(c, "HELLO\n\r");
    EXPECT_TRUE(closed_by_peer(c));
  }
  EXPECT_TRUE(ev.wait_line("START error"));
  Fd c(negotiate_with_server(50020));
  EXPECT_GE(c, 0) << ev.dump();
}

// A peer that falls silent at any step is given up after the read time limit, with a line,
// and the object serves (server) or takes up (client) the next peer. One peer at a time: a
// second peer waits until the silent one in the negotiation is given up. A connection that
// has not even sent its start line holds no negotiation: the next peer is served beside it.
TEST(SeekDialogue, EveryNegotiationReadGivesUpOnASilentPeer) {
  NEED_PRIVATE_NETWORK();
  const std::string gave_up = "vashseek: peer sent nothing for 0.3 s, connection closed";
  SeekConfig cfg = fast_config();
  cfg.read_timeout = 300ms;
  // The server's side: the test is the client and falls silent after `said` of its lines.
  const std::vector<std::string> script = {"NEGOSTART\n\r", "44100\n\r", "50000\n\r"};
  for (size_t said = 1; said <= script.size(); said++) {
    auto core = make_core("me", 44100, {}, cfg);
    Events ev(*core);
    Fd c(tcp_connect(kNegotiationPort));
    ASSERT_GE(c, 0);
    for (size_t i = 0; i < said; i++) {
      write_all(c, script[i]);
      EXPECT_TRUE(read_line(c)) << "server, step " << i;
    }
    // The next peer waits for the slot; it gets it once the silent one is given up. After the
    // agreement a link is up, and a newcomer that comes meanwhile is refused: it asks again.
    Fd next(negotiate_with_server(50010));
    for (int i = 0; i < 20 && next < 0 && said == script.size(); i++) {
      std::this_thread::sleep_for(50ms);
      next = negotiate_with_server(50010);
    }
    EXPECT_GE(next, 0) << "server silent after " << said << " lines\n" << ev.dump();
    EXPECT_TRUE(closed_by_peer(c, 0ms)) << "server silent after " << said << " lines";
    EXPECT_TRUE(ev.wait_line(gave_up)) << "server silent after " << said << "\n" << ev.dump();
    EXPECT_EQ(ev.count_line(gave_up), 1u) << "server silent after " << said;
    if (said == script.size()) {
      // The silence came in the heartbeat: the link had been emitted, then given up.
      EXPECT_TRUE(ev.wait([&](auto&) { return ev.outlets().size() == 4; })) << ev.dump();
    }
  }
  {
    // Silent from the start, with the protocol's 10 s: the next peer does not wait for it.
    auto core = make_core("me", 44100, {}, fast_config());
    Events ev(*core);
    Fd c(tcp_connect(kNegotiationPort));
    ASSERT_GE(c, 0);
    Fd next(negotiate_with_server(50010));
    EXPECT_GE(next, 0) << "a silent waiting connection held the server\n" << ev.dump();
  }
  // The client's side: the test is the server and falls silent after `said` of its lines.
  const std::vector<std::string> answers = {"NEGOACK\n\r", "NEGOOK\n\r", "NEGOOK\n\r"};
  for (size_t said = 0; said <= answers.size(); said++) {
    Fd neg(tcp_listen(kNegotiationPort));
    auto core = make_core("me", 44100, {}, cfg);
    Events ev(*core);
    Fd c(adv_until_connected(neg, adv_text("peer1", "")));
    ASSERT_GE(c, 0);
    for (size_t i = 0; i < said; i++) {
      EXPECT_TRUE(read_line(c)) << "client, step " << i;
      write_all(c, answers[i]);
    }
    EXPECT_TRUE(ev.wait_line(gave_up)) << "client silent after " << said << "\n" << ev.dump();
    // Given up: the connection is closed, the slot free, and the next ADV is taken up.
    EXPECT_TRUE(read_to_end(c)) << "client silent after " << said << ": still connected";
    Fd again(adv_until_connected(neg, adv_text("peer1", "")));
    EXPECT_GE(again, 0) << "client silent after " << said << "\n" << ev.dump();
  }
}

// ---- the search ----

TEST(SeekDialogue, SearchFindsPeerAndNegotiates) {
  NEED_PRIVATE_NETWORK();
  Fd group(group_receiver());  // holds the discovery port: the core's listener stays out
  Fd neg(tcp_listen(kNegotiationPort));
  auto core = make_core("me", 44100, {"keys"});
  Events ev(*core);
  core->search("bass");
  std::optional<std::string> src;
  for (int i = 0; i < 10; i++) {
    src = recv_datagram(group);
    if (src && src->compare(0, 8, "Qarn-SRC") == 0) break;
  }
  ASSERT_TRUE(src);
  std::string text = "Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:bass\r\nSMP:|\r\n";
  EXPECT_EQ(*src, text + std::string(256 - text.size(), '\0'));
  {
    Fd r(tcp_connect(kReplyPort));
    ASSERT_GE(r, 0);
    write_all(r, "Qarn-REP\r\nAPP:puredata\r\nNID:peer1\r\nTAG:drums,bass,\r\nSMP:44100|64\r\n");
  }
  Fd c(tcp_accept(neg));
  ASSERT_GE(c, 0) << ev.dump();
  EXPECT_TRUE(ev.wait_line(
      "vashseek: peer data: app: puredata, name = peer1, tags: drums,bass,, SR = 44100, "
      "framesize: 64 \n"));
  EXPECT_EQ(read_line(c), "NEGOSTART\n\r");
  write_all(c, "NEGOACK\n\r");
  EXPECT_EQ(read_line(c), "44100\n\r");
  write_all(c, "NEGOOK\n\r");
  auto prop = read_line(c);
  ASSERT_TRUE(prop);
  write_all(c, "NEGOOK\n\r");
  ASSERT_TRUE(ev.wait(has_outlets)) << ev.dump();
  int p = std::stoi(*prop);
  std::vector<std::string> want = {"port " + std::to_string(p),
                                   "connect 127.0.0.1 " + std::to_string(p + 1)};
  EXPECT_EQ(ev.outlets(), want);
  // The hand-over refused nobody.
  EXPECT_EQ(ev.count_line("Max number of connections reached"), 0u) << ev.dump();

  // A second search while the heartbeat runs: the linked peer's own reply ends it without a
  // word; another peer's reply, to a third search, is turned away: the table is full.
  core->search("bass");
  {
    Fd r(tcp_connect(kReplyPort));
    ASSERT_GE(r, 0);
    write_all(r, "Qarn-REP\r\nAPP:puredata\r\nNID:peer1\r\nTAG:bass,\r\nSMP:44100|64\r\n");
    EXPECT_TRUE(closed_by_peer(r)) << "the reply was not read";
  }
  core->search("bass");
  {
    Fd r;
    for (int i = 0; i < 50 && r < 0; i++) {  // the new search opens its reply port anew
      r = tcp_connect_from("127.0.0.2", kReplyPort);
      if (r < 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(r, 0);
    write_all(r, "Qarn-REP\r\nAPP:puredata\r\nNID:peer2\r\nTAG:bass,\r\nSMP:44100|64\r\n");
  }
  EXPECT_TRUE(ev.wait([](const std::vector<Event>& e) {
    size_t n = 0;
    for (auto& x : e) n += x.text == "Max number of connections reached";
    return n == 1;
  })) << ev.dump();
  EXPECT_EQ(ev.count_line("vashseek: peer data: app: puredata, name = peer2, tags: bass,, SR = "
                          "44100, framesize: 64 \n"),
            0u);
}

// Replies the search cannot use are passed over, and it goes on to take a peer's reply.
TEST(SeekDialogue, SearchPassesOverRepliesItCannotUse) {
  NEED_PRIVATE_NETWORK();
  const std::string own_data =
      "vashseek: peer data: app: puredata, name = me, tags: bass,, SR = 44100, framesize: 64 \n";
  struct Case {
    const char* what;
    std::string reply;
    const char* line;  // what the search says about it, nullptr: nothing
  } cases[] = {
      {"no prefix", "hello", "invalid puredata vashseek message"},
      {"empty", "", "invalid puredata vashseek message"},
      {"another kind", adv_text("peer0", "bass,"), nullptr},
      {"own name", adv_text("me", "bass,", 44100, 64, "REP"), nullptr},
  };
  for (auto& cs : cases) {
    Fd group(group_receiver());  // holds the discovery port: the core's listener stays out
    Fd neg(tcp_listen(kNegotiationPort));
    auto core = make_core("me", 44100, {"keys"});
    Events ev(*core);
    core->search("bass");
    {
      Fd r(tcp_connect(kReplyPort));
      ASSERT_GE(r, 0) << cs.what;
      write_all(r, cs.reply);
    }
    if (cs.line) {
      EXPECT_TRUE(ev.wait_line(cs.line)) << cs.what << "\n" << ev.dump();
    }
    EXPECT_LT(tcp_accept(neg, 300ms), 0) << cs.what << ": no negotiation";
    EXPECT_EQ(core->last_slot(), -1) << cs.what;
    {
      Fd r(tcp_connect(kReplyPort));
      ASSERT_GE(r, 0) << cs.what << ": the search stopped listening";
      write_all(r, adv_text("peer1", "bass,", 44100, 64, "REP"));
    }
    Fd c(tcp_accept(neg));
    EXPECT_GE(c, 0) << cs.what << ": the peer's reply was not taken\n" << ev.dump();
    EXPECT_EQ(ev.count_line("Max number of connections reached"), 0u) << cs.what;
    EXPECT_STREQ(core->peer(0).nid, "peer1") << cs.what;
    EXPECT_EQ(ev.count_line(own_data), 0u) << cs.what;
  }
}

// "search" with a text the own tags contain: the own listener answers first, and the search
// passes over that reply without a word and takes the peer's.
TEST(SeekDialogue, SearchSkipsItsOwnReplyAndFindsThePeer) {
  NEED_PRIVATE_NETWORK();
  Fd neg(tcp_listen(kNegotiationPort));
  auto core = make_core("me", 44100, {"drums", "bass"});
  Events ev(*core);
  std::this_thread::sleep_for(200ms);  // the listener is up after its stagger
  core->search("bass");
  // The own REP comes over loopback at once; the peer answers a little later.
  std::this_thread::sleep_for(300ms);
  {
    Fd r(tcp_connect(kReplyPort));
    ASSERT_GE(r, 0);
    write_all(r, adv_text("peer1", "bass,", 44100, 64, "REP"));
  }
  Fd c(tcp_accept(neg));
  EXPECT_GE(c, 0) << ev.dump();
  EXPECT_TRUE(ev.wait_line(
      "vashseek: peer data: app: puredata, name = peer1, tags: bass,, SR = 44100, framesize: "
      "64 \n"))
      << ev.dump();
  EXPECT_EQ(ev.count_line("vashseek: peer data: app: puredata, name = me, tags: drums,bass,, SR "
                          "= 44100, framesize: 64 \n"),
            0u)
      << ev.dump();
  EXPECT_EQ(core->last_slot(), 0);
}

// A search reads replies until its reply time is over, then closes the reply port.
TEST(SeekDialogue, SearchEndsWithItsReplyTime) {
  NEED_PRIVATE_NETWORK();
  Fd group(group_receiver());
  SeekConfig cfg = fast_config();
  cfg.reply_time = 300ms;
  auto core = make_core("me", 44100, {}, cfg);
  core->search("bass");
  Fd first(tcp_connect(kReplyPort));
  ASSERT_GE(first, 0) << "the search listens for replies";
  bool closed = false;
  for (int i = 0; i < 100 && !closed; i++) {
    std::this_thread::sleep_for(30ms);
    closed = refused(kReplyPort);
  }
  EXPECT_TRUE(closed) << "the reply port is still open after the reply time";
  EXPECT_TRUE(closed_by_peer(first)) << "a silent reply is dropped when the time is over";
  // A new search opens it again.
  core->search("bass");
  Fd again(tcp_connect(kReplyPort));
  EXPECT_GE(again, 0);
}

// ---- stopping ----

TEST(SeekDialogue, StopReturnsPromptlyInEveryBlockingState) {
  NEED_PRIVATE_NETWORK();
  // Protocol timings (long sleeps); each case puts workers into blocking waits, and says
  // whether it got there; `line`, when given, is a console line that shows it.
  SeekConfig slow;
  const std::string bind_fail = "vashseek: myServerSocket: socket bind fail on port ";
  struct Case {
    const char* what;
    std::function<bool(std::unique_ptr<SeekCore>&, std::deque<Fd>&)> setup;
    std::string line;
  } cases[] = {
      {"staggered start",
       [&](auto& core, auto&) {
         core = std::make_unique<SeekCore>("me", 44100, 64, slow);
         core->start();
         return true;
       }, ""},
      {"announcer period, listener receive, server accept",
       [&](auto& core, auto&) {
         core = std::make_unique<SeekCore>("me", 44100, 64, slow);
         core->start();
         std::this_thread::sleep_for(2300ms);
         return true;
       }, ""},
      {"bind retries of listener and server",
       [&](auto& core, auto& fds) {
         fds.emplace_back(group_receiver());
         fds.emplace_back(tcp_listen(kNegotiationPort));
         core = std::make_unique<SeekCore>("me", 44100, 64, fast_config());
         core->start();
         std::this_thread::sleep_for(300ms);
         return fds[0] >= 0 && fds[1] >= 0;
       },
       "vashseek_listen: socket bind fail on port 1901, with error 98, will retry in 5 secs\n"},
      {"server reading the start line",
       [&](auto& core, auto& fds) {
         core = make_core("me");
         fds.emplace_back(tcp_connect(kNegotiationPort));
         std::this_thread::sleep_for(100ms);
         return fds[0] >= 0;
       }, ""},
      {"server heartbeat",
       [&](auto& core, auto& fds) {
         core = make_core("me");
         fds.emplace_back(negotiate_with_server(50030));
         return fds[0] >= 0;
       }, ""},
      {"client connecting",
       [&](auto& core, auto& fds) {
         // A full backlog: the client's SYN goes unanswered.
         fds.emplace_back(tcp_listen(kNegotiationPort, 0));
         fds.emplace_back(tcp_connect(kNegotiationPort));
         core = make_core("me");
         for (int i = 0; i < 20 && core->last_slot() != 0; i++) {
           send_discovery(adv_text("peer1", ""));
           std::this_thread::sleep_for(30ms);
         }
         std::this_thread::sleep_for(100ms);
         return fds[1] >= 0 && core->last_slot() == 0;
       }, ""},
      {"client reading, listener idle",
       [&](auto& core, auto& fds) {
         fds.emplace_back(tcp_listen(kNegotiationPort));
         core = make_core("me");
         fds.emplace_back(adv_until_connected(fds[0], adv_text("peer1", "")));
         return fds[1] >= 0;
       }, ""},
      {"client heartbeat sleep",
       [&](auto& core, auto& fds) {
         SeekConfig cfg = fast_config();
         cfg.heartbeat = 20000ms;
         fds.emplace_back(tcp_listen(kNegotiationPort));
         core = make_core("me", 44100, {}, cfg);
         int c = adv_until_connected(fds[0], adv_text("peer1", ""));
         fds.emplace_back(c);
         bool ok = read_line(c) == "NEGOSTART\n\r";
         write_all(c, "NEGOACK\n\r");
         ok = ok && read_line(c) == "44100\n\r";
         write_all(c, "NEGOOK\n\r");
         ok = ok && read_line(c).has_value();
         write_all(c, "NEGOOK\n\r");
         ok = ok && read_line(c) == "FC_CH\n\r";
         write_all(c, "FC_ACK\n\r");
         std::this_thread::sleep_for(100ms);
         return ok;
       }, ""},
      {"search waiting for the announcer",
       [&](auto& core, auto&) {
         core = std::make_unique<SeekCore>("me", 44100, 64, slow);
         core->search("x");  // before start: no announcer socket yet
         return true;
       }, ""},
      {"search bind retry",
       [&](auto& core, auto& fds) {
         fds.emplace_back(tcp_listen(kReplyPort));
         core = make_core("me", 44100, {}, slow);
         std::this_thread::sleep_for(100ms);  // the announcer's socket is there
         core->search("nothing-matches");
         std::this_thread::sleep_for(200ms);
         return fds[0] >= 0;
       },
       bind_fail + "8026, with error 98, will retry in 5 secs\n"},
      {"search accept",
       [&](auto& core, auto&) {
         core = make_core("me", 44100, {}, slow);
         std::this_thread::sleep_for(100ms);  // the announcer's socket is there
         core->search("nothing-matches");
         std::this_thread::sleep_for(200ms);
         return true;
       }, ""},
      {"search reading a reply",
       [&](auto& core, auto& fds) {
         core = make_core("me", 44100, {}, slow);
         std::this_thread::sleep_for(100ms);  // the announcer's socket is there
         core->search("nothing-matches");
         fds.emplace_back(tcp_connect(kReplyPort));
         write_all(fds.back(), "Qarn-");
         std::this_thread::sleep_for(100ms);
         return fds[0] >= 0;
       }, ""},
  };
  for (auto& cs : cases) {
    std::unique_ptr<SeekCore> core;
    std::deque<Fd> fds;
    EXPECT_TRUE(cs.setup(core, fds)) << cs.what << ": the state was not reached";
    {
      Events ev(*core);
      ev.poll();
      if (!cs.line.empty()) {
        EXPECT_TRUE(Events::has_line(ev.all, cs.line)) << cs.what << "\n" << ev.dump();
      }
    }
    auto t0 = Clock::now();
    auto stopped = std::async(std::launch::async, [&] { core->stop(); });
    if (stopped.wait_for(3s) != std::future_status::ready) {
      // A worker that nothing wakes would hold the test until ctest's time-out.
      ADD_FAILURE() << cs.what << ": stop() still blocked after 3 s";
      fflush(stdout);
      std::_Exit(1);
    }
    auto took = std::chrono::duration_cast<Ms>(Clock::now() - t0);
    EXPECT_LT(took.count(), 1000) << cs.what;
    core.reset();
    EXPECT_EQ(SeekCore::live_instances(), 0);
  }
}

TEST(SeekDialogue, NewSearchReplacesAWaitingOne) {
  NEED_PRIVATE_NETWORK();
  auto core = make_core("me", 44100, {}, SeekConfig());
  core->search("a");
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  core->search("b");
  EXPECT_LT(std::chrono::duration_cast<Ms>(Clock::now() - t0).count(), 1000);
  // The new search has the reply port again and takes a reply there.
  Fd r(tcp_connect(kReplyPort));
  EXPECT_GE(r, 0);
  EXPECT_EQ(core->search_text(), "b");
}

// The create / search / free cycle: a thread-sanitizer build runs this one clean. A peer's
// ADV from this host makes the core negotiate with its own server, so every worker runs.
TEST(SeekDialogue, CreateSearchFreeCycle) {
  NEED_PRIVATE_NETWORK();
  for (int round = 0; round < 4; round++) {
    auto core = make_core("me", 44100, {"drums", "bass"});
    Events ev(*core);
    core->search("keys");
    core->search("bass");  // its own listener answers; the ADV below matches
    core->addtag("keys");
    core->list({"bass"});
    std::this_thread::sleep_for(150ms);  // the server listens
    bool linked = false;
    for (int i = 0; i < 20 && !linked; i++) {
      send_discovery(adv_text("peer1", "bass,"));
      linked = ev.wait([](const std::vector<Event>& e) {
        size_t n = 0;
        for (auto& x : e) n += x.kind == Event::kConnect;
        return n == 2;
      }, 100ms);
    }
    EXPECT_TRUE(linked) << ev.dump();
    // Client and server of one core agreed: complementary pairs.
    auto out = ev.outlets();
    if (out.size() == 4) {
      int p = std::min(std::stoi(out[0].substr(5)), std::stoi(out[2].substr(5)));
      std::vector<std::string> a = {"port " + std::to_string(p),
                                    "connect 127.0.0.1 " + std::to_string(p + 1)};
      std::vector<std::string> b = {"port " + std::to_string(p + 1),
                                    "connect 127.0.0.1 " + std::to_string(p)};
      std::vector<std::string> first(out.begin(), out.begin() + 2), second(out.begin() + 2, out.end());
      EXPECT_TRUE((first == a && second == b) || (first == b && second == a)) << ev.dump();
    }
    core->search("again");
    core->stop();
    core.reset();
  }
  EXPECT_EQ(SeekCore::live_instances(), 0);
}
