// Two or three discovery cores, each on its own host of a namespaced LAN, started together:
// whoever wants whom, an object takes part in one negotiation or link at a time, and every
// pairing ends with exactly one "port" and one "connect" on each side, mirror images of each
// other. The short announcement period makes both sides hear each other at about the same
// moment, so both open a negotiation towards the other; several rounds take both orders of
// the two names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include "netlab.h"
#include "seek_test_util.h"

using namespace st;

namespace {

#define NEED_LAN(lan)                                                      \
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces"; \
  ASSERT_TRUE(lan.ok())

// The calling thread joins host i's network for the scope; the workers a core starts meanwhile
// (and the negotiation clients they start later) stay there.
class InHost {
 public:
  InHost(const lab::Lan& lan, int i) {
    own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + lan.host(i)).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = own_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~InHost() {
    if (own_ >= 0) {
      setns(own_, CLONE_NEWNET);
      close(own_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int own_ = -1;
  bool ok_ = false;
};

struct Side {
  const char* name;
  std::vector<std::string> tags;
  const char* search;  // nullptr: the default "*"
};

SeekConfig crossing_config() {
  SeekConfig c = fast_config();
  c.announce_period = 300ms;  // both announce within microseconds of each other
  c.read_timeout = 2000ms;
  return c;
}

// A core on host i, not yet started (a search is started with it).
struct Host {
  std::unique_ptr<SeekCore> core;
  std::unique_ptr<Events> ev;
  const Side* side = nullptr;
  int index = 0;
};

Host make_host(const lab::Lan& lan, int i, const Side& s, const std::string& secret,
               SeekConfig cfg = crossing_config()) {
  Host h;
  InHost in(lan, i);
  EXPECT_TRUE(in.ok());
  h.core = std::make_unique<SeekCore>(s.name, 44100, 64, cfg);
  h.core->list(s.tags);
  if (!secret.empty()) h.core->set_secret(secret.data(), secret.size());
  h.ev = std::make_unique<Events>(*h.core);
  h.side = &s;
  h.index = i;
  return h;
}

void start(const lab::Lan& lan, Host& h) {
  InHost in(lan, h.index);
  h.core->start();
  if (h.side->search) h.core->search(h.side->search);
}

struct Pair {
  int port = -1;
  std::string peer;
  int peer_port = -1;
};

std::vector<Pair> pairs(const Events& ev) {
  std::vector<Pair> out;
  for (auto& e : ev.all) {
    if (e.kind == Event::kPort) out.push_back({static_cast<int>(e.value), "", -1});
    if (e.kind == Event::kConnect) {
      if (out.empty() || out.back().peer_port >= 0) out.push_back({-1, "", -1});
      out.back().peer = e.text;
      out.back().peer_port = static_cast<int>(e.value);
    }
  }
  return out;
}

bool linked(const Events& ev) { return !pairs(ev).empty(); }

// The lines of a peer turned away because the one place is taken: the listener's and the
// search's.
size_t refusal_lines(const Events& ev) {
  return ev.count_line("vashseek: max number of peer reached... will not accept connections\n") +
         ev.count_line("Max number of connections reached");
}

// Polls both until `pred` holds or the time is over.
bool wait_both(Host& a, Host& b, const std::function<bool()>& pred, Ms timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    a.ev->poll();
    b.ev->poll();
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Exactly one pair on each side, mirror images: A's port is B's connect port and the other
// way round, each connects to the other's address, the ports are p and p + 1.
void expect_one_mirrored_pair(const Host& a, const Host& b, const std::string& what) {
  const auto pa = pairs(*a.ev), pb = pairs(*b.ev);
  const std::string log = what + "\n-- A --\n" + a.ev->dump() + "-- B --\n" + b.ev->dump();
  ASSERT_EQ(pa.size(), 1u) << log;
  ASSERT_EQ(pb.size(), 1u) << log;
  EXPECT_EQ(pa[0].port, pb[0].peer_port) << log;
  EXPECT_EQ(pb[0].port, pa[0].peer_port) << log;
  EXPECT_EQ(pa[0].peer, lab::Lan::address(b.index)) << log;
  EXPECT_EQ(pb[0].peer, lab::Lan::address(a.index)) << log;
  EXPECT_EQ(std::abs(pa[0].port - pb[0].port), 1) << log;
}

}  // namespace

// Both sides want each other (the default search text matches everything), or only one
// side wants the other; with and without a secret. Each round starts two fresh objects at
// once and checks that the pairing they reach is one link, seen alike from both sides.
struct Crossing {
  const char* what;
  Side a, b;
  std::string secret;
  bool a_opens;  // only A wants B: A's client opens, B's server answers
};

class SeekCrossingRounds : public ::testing::TestWithParam<Crossing> {};

TEST_P(SeekCrossingRounds, ObjectsStartedTogetherPairOnce) {
  const Crossing& cs = GetParam();
  lab::Lan lan(2);
  NEED_LAN(lan);
  const char* names[][2] = {{"lower", "upper"}, {"upper", "lower"}};
  for (int round = 0; round < 6; round++) {
    Side sa = cs.a, sb = cs.b;
    sa.name = names[round % 2][0];
    sb.name = names[round % 2][1];
    const std::string what = std::string(cs.what) + ", round " + std::to_string(round) +
                             " (A " + sa.name + ", B " + sb.name + ")";
    Host a = make_host(lan, 0, sa, cs.secret);
    Host b = make_host(lan, 1, sb, cs.secret);
    start(lan, a);
    start(lan, b);
    ASSERT_TRUE(wait_both(a, b, [&] { return linked(*a.ev) && linked(*b.ev); }, 8000ms))
        << what << "\n-- A --\n" << a.ev->dump() << "-- B --\n" << b.ev->dump();
    // Long enough for the announcements of a few more periods and a second negotiation.
    wait_both(a, b, [] { return false; }, 1200ms);
    expect_one_mirrored_pair(a, b, what);
    // The pairing refused nobody, whichever negotiation of the two went on.
    EXPECT_EQ(refusal_lines(*a.ev), 0u) << what << "\n-- A --\n" << a.ev->dump();
    EXPECT_EQ(refusal_lines(*b.ev), 0u) << what << "\n-- B --\n" << b.ev->dump();
    if (cs.a_opens) {
      const auto pa = pairs(*a.ev);
      if (!pa.empty()) {
        EXPECT_EQ(pa[0].peer_port, pa[0].port + 1) << what << ": A opened";
      }
    }
    if (HasFatalFailure()) return;
    a.core->stop();
    b.core->stop();
  }
  EXPECT_EQ(SeekCore::live_instances(), 0);
}

const Crossing kCrossings[] = {
    {"BothWant", {"", {}, nullptr}, {"", {}, nullptr}, "", false},
    {"BothWantWithASecret", {"", {}, nullptr}, {"", {}, nullptr}, "pair-w0rd", false},
    {"BothWantByTagAndSearch", {"", {"bass"}, "bass"}, {"", {"bass"}, "bass"}, "", false},
    {"OnlyAWantsB", {"", {"keys"}, "bass"}, {"", {"bass"}, "zzz"}, "", true},
    {"OnlyAWantsBWithASecret", {"", {"keys"}, "bass"}, {"", {"bass"}, "zzz"}, "pair-w0rd", true},
};

INSTANTIATE_TEST_SUITE_P(SeekCrossing, SeekCrossingRounds, ::testing::ValuesIn(kCrossings),
                         [](const ::testing::TestParamInfo<Crossing>& i) {
                           return std::string(i.param.what);
                         });

// While a link is up, the object refuses every new negotiation at once and opens none: a
// third object that wants both of a linked pair gets nothing, is told why, and the pair
// keeps its one link.
TEST(SeekCrossing, ALinkedObjectRefusesNewcomers) {
  lab::Lan lan(3);
  NEED_LAN(lan);
  for (const std::string secret : {"", "pair-w0rd"}) {
    const Side sa{"alpha", {}, nullptr}, sb{"beta", {}, nullptr}, sc{"gamma", {}, nullptr};
    Host a = make_host(lan, 0, sa, secret);
    Host b = make_host(lan, 1, sb, secret);
    start(lan, a);
    start(lan, b);
    ASSERT_TRUE(wait_both(a, b, [&] { return linked(*a.ev) && linked(*b.ev); }, 8000ms))
        << "-- A --\n" << a.ev->dump() << "-- B --\n" << b.ev->dump();
    EXPECT_EQ(refusal_lines(*a.ev) + refusal_lines(*b.ev), 0u)
        << "-- A --\n" << a.ev->dump() << "-- B --\n" << b.ev->dump();
    Host c = make_host(lan, 2, sc, secret);
    start(lan, c);
    // C hears both announce and goes to each in turn; each refuses it.
    auto told = [&](int i) {
      return Events::has_line(c.ev->all, "vashseek: peer " + lab::Lan::address(i) +
                                             " is in another negotiation or link, ours withdrawn");
    };
    bool both = wait_both(a, b, [&] {
      c.ev->poll();
      return told(0) && told(1);
    }, 8000ms);
    EXPECT_TRUE(both) << "secret '" << secret << "'\n-- C --\n" << c.ev->dump();
    EXPECT_TRUE(pairs(*c.ev).empty()) << c.ev->dump();
    // Each of the pair says that it turned C away, once, however often C comes back.
    wait_both(a, b, [] { return false; }, 1000ms);
    for (Host* h : {&a, &b})
      EXPECT_EQ(h->ev->count_line(
                    "vashseek: max number of peer reached... will not accept connections\n"),
                1u)
          << "secret '" << secret << "'\n" << h->ev->dump();
    expect_one_mirrored_pair(a, b, "secret '" + secret + "'");
    for (Host* h : {&a, &b, &c}) h->core->stop();
  }
}

namespace {

// A TCP connection from the calling thread's host to ip:port, retried while it is refused.
int connect_to(const std::string& ip, uint16_t port, Ms timeout = 3000ms) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addr_of(ip.c_str(), port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

}  // namespace

// The server's side of the rule, against scripted peers on hosts 1 and 2: the object's
// client talks with (or is linked to) a peer on host 1, and a start line comes to its server.
TEST(SeekCrossing, TheServerAdmitsByTheRule) {
  lab::Lan lan(3);
  NEED_LAN(lan);
  struct Case {
    const char* what;
    const char* peer;  // the name host 1 announces; nullptr: the object's client stays idle
    bool link;         // host 1 agrees with the object's client: a link is up
    int from;          // the host whose start line comes
    bool answered;     // acknowledged; otherwise refused
    bool turned_away;  // refused because another peer has the place: said so
  } cases[] = {
      {"idle, anyone", nullptr, false, 2, true, false},
      {"its client's peer, named above it", "zed", false, 1, false, false},
      {"its client's peer, named below it", "abe", false, 1, true, false},
      {"another peer while its client negotiates", "abe", false, 2, false, true},
      {"its linked peer", "abe", true, 1, false, false},
      {"another peer while linked", "zed", true, 2, false, true},
  };
  for (auto& cs : cases) {
    const Side me{"me", {}, nullptr};  // the host keeps a pointer to it
    Host a = make_host(lan, 0, me, "", fast_config());
    start(lan, a);
    Fd neg, client;
    if (cs.peer) {
      {
        InHost in(lan, 1);
        neg = tcp_listen(vash::seek::kNegotiationPort);
      }
      ASSERT_GE(neg, 0) << cs.what;
      for (int i = 0; i < 30 && client < 0; i++) {
        {
          InHost in(lan, 1);
          send_discovery(adv_text(cs.peer, ""), vash::seek::kGroup);
        }
        client = tcp_accept(neg, 100ms);
      }
      ASSERT_GE(client, 0) << cs.what << "\n" << a.ev->dump();
      EXPECT_EQ(read_line(client), "NEGOSTART\n\r") << cs.what;
      write_all(client, "NEGOACK\n\r");
      EXPECT_EQ(read_line(client), "44100\n\r") << cs.what;
      if (cs.link) {
        write_all(client, "NEGOOK\n\r");
        EXPECT_TRUE(read_line(client)) << cs.what;
        write_all(client, "NEGOOK\n\r");
        ASSERT_TRUE(a.ev->wait(has_outlets)) << cs.what << "\n" << a.ev->dump();
      }
      // Otherwise the object's client waits for the answer to its sample rate.
    }
    Fd c;
    {
      InHost in(lan, cs.from);
      c = connect_to(lab::Lan::address(0), vash::seek::kNegotiationPort);
    }
    ASSERT_GE(c, 0) << cs.what;
    write_all(c, "NEGOSTART\n\r");
    EXPECT_EQ(read_line(c), cs.answered ? "NEGOACK\n\r" : "NEGOFAIL\n\r") << cs.what << "\n"
                                                                          << a.ev->dump();
    if (!cs.answered) {
      EXPECT_TRUE(read_to_end(c)) << cs.what << ": the refused connection stays open";
    }
    a.ev->poll();
    EXPECT_EQ(a.ev->outlets().size(), cs.link ? 2u : 0u) << cs.what << "\n" << a.ev->dump();
    EXPECT_EQ(refusal_lines(*a.ev), cs.turned_away ? 1u : 0u) << cs.what << "\n" << a.ev->dump();
    a.core->stop();
  }
}

// Three objects on the defaults, started together, all wanting each other: one pair forms and
// the third is left alone, whoever it is; nobody is in two links.
TEST(SeekCrossing, ThreeObjectsStartedTogetherMakeOnePair) {
  lab::Lan lan(3);
  NEED_LAN(lan);
  const Side sides[] = {{"alpha", {}, nullptr}, {"beta", {}, nullptr}, {"gamma", {}, nullptr}};
  for (int round = 0; round < 4; round++) {
    std::vector<Host> h;
    for (int i = 0; i < 3; i++) h.push_back(make_host(lan, i, sides[(i + round) % 3], ""));
    for (auto& x : h) start(lan, x);
    auto count_linked = [&] {
      int n = 0;
      for (auto& x : h) {
        x.ev->poll();
        n += linked(*x.ev);
      }
      return n;
    };
    auto end = Clock::now() + 10000ms;
    while (count_linked() < 2 && Clock::now() < end) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1500ms);
    std::string log;
    for (auto& x : h) log += "-- " + lab::Lan::address(x.index) + " --\n" + x.ev->dump();
    ASSERT_EQ(count_linked(), 2) << "round " << round << "\n" << log;
    int alone = 0;
    while (alone < 3 && linked(*h[static_cast<size_t>(alone)].ev)) alone++;
    const Host& a = h[static_cast<size_t>((alone + 1) % 3)];
    const Host& b = h[static_cast<size_t>((alone + 2) % 3)];
    expect_one_mirrored_pair(a, b, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
    for (auto& x : h) x.core->stop();
  }
}
