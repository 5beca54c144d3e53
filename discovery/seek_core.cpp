// The object's record and its threads. Sections, in order: the record and its hand-over to
// Pd's thread (with start and stop); the messages; the TCP helpers (myServerSocket,
// myClientSocket); the discovery messages (send_Qarn_msg, REP); the secret; one peer at a
// time (the hand-over and the client's end); the peer table; the announcer; the listener;
// the negotiation client; observers for tests. The negotiation server and its waiting room
// are in seek_server.cpp, the search in seek_search.cpp, the dialogues in
// seek_negotiation.cpp, the link state and the tables in seek_link.cpp.
#include "seek_core.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "any_addr.h"
#include "socklib.h"

namespace vash {
namespace seek {

// ---- the record and its hand-over ----

std::atomic<int> SeekCore::live_{0};

SeekCore::SeekCore(const char* name, float samplerate, int blocksize, SeekConfig cfg)
    : cfg_(std::move(cfg)) {
  live_++;
  std::string n = name ? name : "";
  if (n.size() > static_cast<size_t>(kNameMax)) {
    queue(Event::kError, "vashseek: warning: name (1st arg) too long, clipped to %dchar", kNameMax);
    n.resize(kNameMax);
  }
  if (n.empty()) {
    UUID_gen(self_.nid, 9);
    queue(Event::kPost, "vashseek: your name is: %s", self_.nid);
  } else {
    memcpy(self_.nid, n.data(), n.size());
    self_.nid[n.size()] = '\0';
  }
  strcpy(self_.app, "puredata");
  self_.sr = static_cast<float>(sr_to_int(samplerate));
  self_.blocksize = blocksize;
  self_.fd = 0;
}

SeekCore::~SeekCore() {
  stop();
  live_--;
}

void SeekCore::worker_failed(const char* name, const char* what) noexcept {
  try {
    queue(Event::kError, "vashseek: %s thread failed: %s", name, what);
  } catch (...) {
    // Out of memory even for the line: the thread ends all the same, silently.
  }
}

void SeekCore::queue(Event::Kind kind, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(lock_);
  queue_locked({kind, buf, 0});
}

void SeekCore::queue_unless(const StopToken& tok, Event::Kind kind, const char* line) {
  if (!tok.stopped()) queue(kind, "%s", line);
}

void SeekCore::queue_locked(Event e) {
  events_.push_back(std::move(e));
  handover_.wake();
}

void SeekCore::queue_outlets_locked(float port, uint32_t ip, float connect_port) {
  // Both messages go out together, "port" first.
  queue_locked({Event::kPort, "", port});
  queue_locked({Event::kConnect, dotted(ip), connect_port});
}

Report SeekCore::report_line() {
  return [this](const char* line) { queue(Event::kError, "%s", line); };
}

std::vector<Event> SeekCore::take_events() {
  handover_.clear();
  std::vector<Event> out;
  std::lock_guard<std::mutex> g(lock_);
  out.swap(events_);
  return out;
}

void SeekCore::start() {
  if (stopped_) return;
  try {
    announce_thread_ = std::thread([this] { run_worker("announcer", [this] { announce_main(); }); });
  } catch (...) {
    queue(Event::kError, "error creating send thread");
  }
  try {
    listen_thread_ = std::thread([this] { run_worker("listener", [this] { listen_main(); }); });
  } catch (...) {
    queue(Event::kError, "error creating listen thread");
  }
  try {
    server_thread_ = std::thread([this] { run_worker("negotiation server", [this] { server_main(); }); });
  } catch (...) {
    queue(Event::kError, "error creating flow_ctrl listen thread");
  }
}

void SeekCore::stop() {
  if (stopped_) return;
  stopped_ = true;
  life_.stop();
  // Taking lock_ once after the stop means a listener about to wait for its client sees the
  // stop, or is waiting already and is woken. The search token is Pd's thread's own (search()
  // and stop() alone set it), so it is stopped without lock_: no code holds two locks.
  {
    std::lock_guard<std::mutex> g(lock_);
  }
  if (search_tok_) search_tok_->stop();
  client_ended_.notify_all();
  announce_wake_.notify_all();
  for (std::thread* t : {&announce_thread_, &listen_thread_, &server_thread_, &search_thread_})
    if (t->joinable()) t->join();
  // Only the listener and the search start clients, and both have ended.
  std::vector<Client> clients;
  {
    std::lock_guard<std::mutex> g(lock_);
    clients.swap(clients_);
  }
  for (Client& c : clients)
    if (c.thread.joinable()) c.thread.join();

  std::lock_guard<std::mutex> g(lock_);
  for (int* fd : {&announce_sock_, &listen_sock_}) {
    if (*fd >= 0 && plat::close_socket(*fd) < 0) {
      char buf[64];
      snprintf(buf, sizeof buf, "vashseek: close socket error %i", plat::last_error());
      queue_locked({Event::kError, buf, 0});
    }
    *fd = -1;
  }
  peers_.close_all();
  for (int* fd : {&accepted_fd_, &server_sock_, &search_sock_}) {
    if (*fd >= 0) plat::close_socket(*fd);
    *fd = -1;
  }
}

// ---- messages ----

void SeekCore::addtag(const char* tag) {
  bool ok;
  {
    std::lock_guard<std::mutex> g(lock_);
    ok = add_tag(self_, tag);
  }
  if (!ok) queue(Event::kError, "vashseek: tag string too long");
}

void SeekCore::list(const std::vector<std::string>& texts) {
  std::lock_guard<std::mutex> g(lock_);
  set_tags(self_, texts);
}

void SeekCore::search(const char* text) {
  if (stopped_) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    snprintf(search_, sizeof search_, "%s", text ? text : "");
  }
  if (search_thread_.joinable()) {
    search_tok_->stop();
    search_thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    if (search_sock_ >= 0) plat::close_socket(search_sock_);
    search_sock_ = -1;
  }
  StopToken* tok;
  {
    std::lock_guard<std::mutex> g(lock_);
    search_tok_.reset(new StopToken());
    tok = search_tok_.get();
  }
  try {
    search_thread_ = std::thread([this, tok] { run_worker("search", [this, tok] { search_main(*tok); }); });
  } catch (...) {
    queue(Event::kError, "error creating send thread");
  }
}

// ---- TCP helpers ----

int SeekCore::my_server_socket(uint16_t port, StopToken& tok) {
  int s = plat::open_socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (plat::set_option(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    queue(Event::kError, "vashseek: setsockopt fail");
    if (s >= 0) plat::close_socket(s);
    return -1;
  }
  sockaddr_in a = any_addr(port);
  while (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    int e = plat::last_error();
    queue(Event::kPost,
          "vashseek: myServerSocket: socket bind fail on port %d, with error %d, will retry in "
          "%d secs\n",
          port, e, kRetrySecs);
    if (!tok.sleep_for(cfg_.retry)) {
      plat::close_socket(s);
      return -1;
    }
  }
  return s;
}

int SeekCore::my_client_socket(uint32_t ip, uint16_t port, StopToken& tok) {
  int s = plat::open_socket(AF_INET, SOCK_STREAM, 0);
  int r = -1;
  if (s >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    // Connect without blocking, so that a stop can interrupt the wait and a host that
    // does not answer is given up after the connect time-out.
    plat::set_nonblocking(s, true);
    r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r < 0 && plat::connect_pending(plat::last_error())) {
      StopToken::Wait w = tok.wait_fd_for(s, POLLOUT, cfg_.connect_timeout);
      if (w == StopToken::Wait::kStopped) {
        plat::close_socket(s);
        return -1;
      }
      int err = w == StopToken::Wait::kTimedOut ? plat::kTimedOut : 0;
      socklen_t len = sizeof err;
      if (!err) plat::get_option(s, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err ? -1 : 0;
      plat::set_last_error(err);
    }
    plat::set_nonblocking(s, false);
  }
  if (r < 0) {
    if (tok.stopped()) {
      if (s >= 0) plat::close_socket(s);
      return -1;
    }
    plat::print_error("CONNECT");
    queue(Event::kError, "vashseek: myClientSocket: ERROR connecting");
    if (s >= 0) plat::close_socket(s);
    return -1;
  }
  return s;
}

// ---- discovery messages ----

int SeekCore::send_datagram(const char* text) {
  int s;
  sockaddr_in dest;
  {
    std::lock_guard<std::mutex> g(lock_);
    s = announce_sock_;
    dest = announce_dest_;
  }
  if (s < 0) {
    plat::set_last_error(plat::kNotASocket);
    return -1;
  }
  char buf[kMessageSize] = {0};
  memcpy(buf, text, std::min(strlen(text), static_cast<size_t>(kMessageSize - 1)));
  return static_cast<int>(
      sendto(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest));
}

int SeekCore::send_rep(const char* text, uint32_t ip) {
  int c = my_client_socket(ip, cfg_.reply_port, life_);
  if (c < 0) {
    if (!life_.stopped()) queue(Event::kError, "could not send REP");
    return -1;
  }
  bool sent = write_within(c, text, life_, cfg_.read_timeout);
  plat::close_socket(c);
  if (!sent) {
    if (!life_.stopped()) queue(Event::kError, "Could not send REP message to SRC issuer");
    return -1;
  }
  return -2;
}

int SeekCore::send_qarn_msg(const char* kind, int slot) {
  if (!kind) return -2;
  char text[kMessageSize];
  std::string msg;
  if (contains_ci(kind, "ADV")) {
    {
      std::lock_guard<std::mutex> g(lock_);
      format_announce(text, kind, self_);
      msg = trust_.sign(text, nullptr, nullptr);
    }
    return send_datagram(msg.c_str());
  }
  if (contains_ci(kind, "SRC")) {
    {
      std::lock_guard<std::mutex> g(lock_);
      format_search(text, kind, search_);
      // The replies to this search must answer its nonce.
      msg = trust_.sign(text, nullptr, trust_.src_nonce);
    }
    return send_datagram(msg.c_str());
  }
  if (contains_ci(kind, "REP")) {
    if (!PeerTable::valid(slot)) return -1;
    uint32_t ip;
    {
      std::lock_guard<std::mutex> g(lock_);
      format_announce(text, kind, self_);
      msg = trust_.sign(text, trust_.answered, nullptr);
      ip = peers_.ip(slot);
    }
    return send_rep(msg.c_str(), ip);
  }
  return -2;
}

// ---- the secret ----

void SeekCore::set_secret(const char* word, size_t len) {
  bool ok, on;
  {
    std::lock_guard<std::mutex> g(lock_);
    ok = trust_.set(word, len);
    on = trust_.on();
    peer_lines_.clear();
    backoff_.clear();
    // Peers learn of the change from a fresh announcement, not 20 s later: a secret set from
    // a [loadbang] after the first one went out without a proof.
    announce_soon_locked();
  }
  if (!ok) queue(Event::kError, "vashseek: no cryptography library: secret not set");
  else queue(Event::kPost, on ? "vashseek: secret set" : "vashseek: secret cleared");
}

bool SeekCore::has_secret() const {
  std::lock_guard<std::mutex> g(lock_);
  return trust_.on();
}

void SeekCore::peer_line(uint32_t ip, Cause cause, const char* kind, long off) {
  static const char* const texts[] = {
      "vashseek: %s from %s without proof of the secret, ignored",
      "vashseek: %s from %s with a wrong proof of the secret, ignored",
      "vashseek: %s from %s without proof of the secret, ignored",
      "vashseek: %s from %s with a wrong proof of the secret, ignored",
      "vashseek: %s from %s without proof of the secret, ignored",
      "vashseek: %s from %s with a wrong proof of the secret, ignored",
      "vashseek: %snegotiation from %s without proof of the secret, refused",
      "vashseek: %snegotiation from %s with a wrong proof of the secret, refused",
      "vashseek: %speer %s answered without proof of the secret, negotiation refused",
      "vashseek: %speer %s answered with a wrong proof of the secret, negotiation refused",
      "",
      "vashseek: %s from %s repeats a proof already taken, ignored",
      "",
      "vashseek: %s from %s repeats a proof already taken, ignored",
  };
  char line[200];
  const std::string addr = dotted(ip);
  if (cause == kAdvStale || cause == kSrcStale) {
    snprintf(line, sizeof line,
             "vashseek: %s from %s with a proof dated %ld s %s this machine's clock (%d s "
             "allowed), ignored",
             kind, addr.c_str(), off < 0 ? -off : off, off < 0 ? "before" : "after",
             cfg_.proof_window);
  } else if (cause < kPendingSilent) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(line, sizeof line, texts[cause], kind ? kind : "", addr.c_str());
#pragma GCC diagnostic pop
  } else if (cause == kPendingSilent) {
    snprintf(line, sizeof line, "vashseek: peer sent nothing for %g s, connection closed",
             std::chrono::duration<double>(cfg_.read_timeout).count());
  } else if (cause == kPendingLong) {
    snprintf(line, sizeof line,
             "vashseek: peer sent a line longer than %d characters, connection closed", kLineMax);
  } else if (cause == kSlotTaken) {
    snprintf(line, sizeof line, "vashseek: max number of peer reached... will not accept connections");
  } else {
    snprintf(line, sizeof line, "connection probably closed during sockGets");
  }
  int held = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!peer_lines_.admit(ip, cause, std::chrono::steady_clock::now(), &held)) return;
  }
  const size_t n = strlen(line);
  if (held > 0)
    snprintf(line + n, sizeof line - n, " (%d more such lines held back)", held);
  if (cause == kSlotTaken)
    queue(Event::kPost, "%s\n", line);  // the listener's notice, with its line end
  else
    queue(Event::kError, "%s", line);
}

bool SeekCore::announcement_trusted(const char* text, uint32_t ip, const char* kind,
                                    const unsigned char* answered, unsigned char* nonce) {
  Proof p;
  Freshness::Verdict fresh = Freshness::kFresh;
  long off = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    unsigned char stamp[kStampBytes];
    p = trust_.check(text, answered, stamp);
    if (p == Proof::kGood && trust_.on()) {
      if (nonce) memcpy(nonce, stamp, kStampBytes);
      // A REP is fresh by the search it answers; an ADV or SRC by its stamp alone.
      if (!answered) fresh = trust_.taken.take(stamp, wall_seconds(), cfg_.proof_window, &off);
    }
  }
  if (p == Proof::kGood && fresh == Freshness::kFresh) return true;
  const bool adv = kind[0] == 'A';
  if (p == Proof::kGood) {
    // A replay: a line, and nothing else (no negotiation, no back-off of the address).
    const Cause c = fresh == Freshness::kStale ? (adv ? kAdvStale : kSrcStale)
                                                : (adv ? kAdvRepeated : kSrcRepeated);
    peer_line(ip, c, kind, off);
    return false;
  }
  const int base = adv ? kAdvMissing : kind[0] == 'S' ? kSrcMissing : kRepMissing;
  peer_line(ip, static_cast<Cause>(base + (p == Proof::kWrong ? 1 : 0)), kind);
  return false;
}

std::unique_ptr<Trust> SeekCore::trust_for(int fd, bool server, uint32_t peer_ip) {
  std::unique_ptr<Trust> t(new Trust());
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!trust_.on()) return nullptr;
    t->key = trust_.key;
  }
  sockaddr_in local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
  getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl);
  const sockaddr_in& c = server ? remote : local;
  const sockaddr_in& sv = server ? local : remote;
  t->ends = {c.sin_addr.s_addr, c.sin_port, sv.sin_addr.s_addr, sv.sin_port};
  t->refused = [this, server, peer_ip](bool wrong) {
    const int base = server ? kServerMissing : kClientMissing;
    peer_line(peer_ip, static_cast<Cause>(base + (wrong ? 1 : 0)), "");
  };
  return t;
}

void SeekCore::back_off_locked(uint32_t ip) {
  backoff_.add(ip, std::chrono::steady_clock::now(), cfg_.backoff);
}

bool SeekCore::backed_off_locked(uint32_t ip) const {
  return backoff_.holds(ip, std::chrono::steady_clock::now());
}

// ---- one peer at a time ----

void SeekCore::hand_over_locked(int k) {
  const PeerRecord peer = peers_.get(k);
  link_.begin_client(k, peer);
  const uint32_t ip = peer.ip;
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    clients_.push_back({std::thread([this, k, ip, ended] {
                          run_worker("negotiation client", [this, k, ip] { client_main(k, ip); });
                          ended->store(true);
                        }),
                        ended});
  } catch (...) {
    // No negotiation runs on the slot: it stays free for the next peer.
    link_.end_client();
    client_ended_.notify_all();
    queue_locked({Event::kError, "error creating connection thread\n", 0});
  }
}

void SeekCore::client_ended_locked(int k, int fd, uint32_t ip, bool back_off) {
  // The peer no longer counts as negotiated, so it (or another) can be negotiated with again.
  peers_.unlinked(k, fd);
  link_.end_client();
  if (back_off && !life_.stopped()) back_off_locked(ip);
  client_ended_.notify_all();
}

void SeekCore::reap_clients() {
  std::vector<Client> ended;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->ended->load()) {
        ended.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Client& c : ended)
    if (c.thread.joinable()) c.thread.join();
}

bool SeekCore::wait_client_ended(bool* linked) {
  std::unique_lock<std::mutex> g(lock_);
  client_ended_.wait(g, [this] { return !link_.client_running() || life_.stopped(); });
  *linked = link_.last_client_linked();
  return !life_.stopped();
}

// ---- the peer table ----

int SeekCore::parse_announce_msg(int slot, const char* text) {
  if (!PeerTable::valid(slot)) return -1;
  PeerRecord tmp;
  if (parse_announce(text, tmp) < 0) return -1;
  std::lock_guard<std::mutex> g(lock_);
  peers_.fill(slot, tmp);
  return 0;
}

int SeekCore::is_new_peer(int slot) {
  std::lock_guard<std::mutex> g(lock_);
  return peers_.is_new(slot, self_.nid);
}

// ---- announcer ----

void SeekCore::announce_main() {
  int s;
  for (;;) {
    s = plat::open_socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0) break;
    queue(Event::kPost, "announce socket opening fail, will retry in %d secs\n", kRetrySecs);
    if (!life_.sleep_for(cfg_.retry)) return;
  }
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(cfg_.discovery_port);
  inet_pton(AF_INET, cfg_.group.c_str(), &dest.sin_addr);
  {
    std::lock_guard<std::mutex> g(lock_);
    announce_sock_ = s;
    announce_dest_ = dest;
  }
  {
    // The first announcement waits until this object hears what answers it: its listener in
    // the group and its server listening, so that two objects started together pair at their
    // first announcements. Not for long: a port held by another program must not keep the
    // object quiet (what comes ready later asks for another announcement).
    std::unique_lock<std::mutex> g(lock_);
    announce_wake_.wait_for(g, cfg_.first_wait,
                            [this] { return life_.stopped() || (listener_in_ && server_up_); });
    announced_ = true;
    announce_asked_ = false;  // what was asked so far goes out with this one
  }
  while (!life_.stopped()) {
    const auto sent = std::chrono::steady_clock::now();
    Ms next = cfg_.announce_period;
    if (send_qarn_msg("ADV", 0) < 0) {
      int e = plat::last_error();
      queue(Event::kPost, "vashseek_announce: sendto: error %d, will retry in %d secs...\n", e,
            kRetrySecs);
      next = cfg_.retry;
    }
    std::unique_lock<std::mutex> g(lock_);
    announce_wake_.wait_until(g, sent + next,
                              [this] { return life_.stopped() || announce_asked_; });
    if (announce_asked_) {
      // Out of turn, but never more often than the gap: whatever is asked meanwhile goes out
      // as one announcement.
      announce_wake_.wait_until(g, sent + cfg_.announce_gap, [this] { return life_.stopped(); });
      announce_asked_ = false;
    }
  }
}

void SeekCore::announce_soon_locked() {
  announce_asked_ = true;
  announce_wake_.notify_all();
}

void SeekCore::came_ready_locked(bool* part) {
  if (*part) return;
  *part = true;
  if (announced_) announce_soon_locked();
  else announce_wake_.notify_all();
}

// ---- listener ----

bool SeekCore::handle_adv(const char* text, const sockaddr_in& src) {
  PeerRecord cand;
  if (parse_announce(text, cand) < 0) return false;
  const uint32_t ip = src.sin_addr.s_addr;
  if (!announcement_trusted(text, ip, "ADV", nullptr, nullptr)) return false;
  reap_clients();
  bool turned_away = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!adv_wanted(search_, cand.tags)) return false;
    // One peer at a time: the one slot stays with a negotiation while it runs, and nobody is
    // handed over while the server negotiates or a link is up.
    if (!link_.may_hand_over(ip)) {
      // A new peer that would have been taken up is turned away: said once per peer.
      turned_away = link_.taken_by_other(ip) && strncmp(cand.nid, self_.nid, kNameMax) != 0;
    } else {
      // A peer whose negotiation has just failed is passed over for a moment.
      if (backed_off_locked(ip)) return false;
      peers_.fill(0, cand, ip, ntohs(src.sin_port));
      if (peers_.is_new(0, self_.nid) != 1) return false;
      hand_over_locked(0);
      return true;
    }
  }
  if (turned_away) peer_line(ip, kSlotTaken, "");
  return false;
}

void SeekCore::handle_src(const char* text, const sockaddr_in& src) {
  PeerRecord cand;
  if (parse_announce(text, cand) < 0) return;
  const uint32_t ip = src.sin_addr.s_addr;
  unsigned char nonce[kStampBytes] = {0};
  if (!announcement_trusted(text, ip, "SRC", nullptr, nonce)) return;
  std::string rep;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!src_matches(self_.tags, cand.tags)) return;
    // A searcher that did not take the last reply (refused, or never there) is not sent
    // another one until its back-off is over.
    if (backed_off_locked(ip)) return;
    char text_rep[kMessageSize];
    format_announce(text_rep, "REP", self_);
    if (trust_.on()) memcpy(trust_.answered, nonce, sizeof trust_.answered);
    rep = trust_.sign(text_rep, nonce, nullptr);
  }
  if (send_rep(rep.c_str(), ip) == -1 && !life_.stopped()) {
    std::lock_guard<std::mutex> g(lock_);
    back_off_locked(ip);
  }
}

int SeekCore::open_listener() {
  int s;
  for (;;) {
    s = plat::open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s >= 0) break;
    queue(Event::kPost, "listen socket opening fail, will retry in %d secs\n", kRetrySecs);
    if (!life_.sleep_for(cfg_.retry)) return -1;
  }
  sockaddr_in a = any_addr(cfg_.discovery_port);
  while (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    int e = plat::last_error();
    queue(Event::kPost,
          "vashseek_listen: socket bind fail on port %d, with error %d, will retry in %d "
          "secs\n",
          cfg_.discovery_port, e, kRetrySecs);
    if (!life_.sleep_for(cfg_.retry)) {
      plat::close_socket(s);
      return -1;
    }
  }
  ip_mreq m{};
  inet_pton(AF_INET, cfg_.group.c_str(), &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (plat::set_option(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0)
    queue(Event::kError, "setsockopt mreq fail");
  std::lock_guard<std::mutex> g(lock_);
  listen_sock_ = s;
  came_ready_locked(&listener_in_);  // joined, or as far as it gets without the group
  return s;
}

bool SeekCore::listen_on(int s) {
  for (;;) {
    if (!life_.wait_fd(s, POLLIN)) return false;  // stop() closes the socket
    char buf[kMessageSize];
    sockaddr_in src{};
    socklen_t slen = sizeof src;
    ssize_t n = recvfrom(s, buf, kLineMax, 0, reinterpret_cast<sockaddr*>(&src), &slen);
    if (n <= 0) {
      {
        std::lock_guard<std::mutex> g(lock_);
        listen_sock_ = -1;
      }
      plat::close_socket(s);
      return true;
    }
    buf[n] = '\0';
    if (!contains_ci(buf, "Qarn-")) {
      queue(Event::kError, "invalid puredata vashseek message received");
      continue;
    }
    if (contains_ci(buf, "ADV")) {
      if (handle_adv(buf, src)) {
        // One peer at a time: no message is taken while that negotiation runs. Once it has
        // failed or ended, listen again. After a link, what queued up meanwhile (searches
        // long answered, announcements heard during the link) is stale and dropped; after
        // a failed attempt (at most a few seconds) it is taken as it comes, so that a peer
        // that announced meanwhile is not missed.
        bool linked;
        if (!wait_client_ended(&linked)) return false;
        char stale[kMessageSize];
        for (int i = 0; linked && i < 100000 && plat::recv_now(s, stale, sizeof stale) >= 0;
             i++) {
        }
      }
    } else if (contains_ci(buf, "SRC")) {
      handle_src(buf, src);
    }
  }
}

void SeekCore::listen_main() {
  if (!life_.sleep_for(cfg_.stagger)) return;
  for (;;) {
    const int s = open_listener();
    if (s < 0 || !listen_on(s)) return;  // a receive that failed: open, bind and join again
  }
}

// ---- negotiation client ----

void SeekCore::client_main(int k, uint32_t ip) {
  int c = my_client_socket(ip, cfg_.negotiation_port, life_);
  if (c < 0) {
    if (!life_.stopped())
      queue(Event::kError, "could not connect to peer on port %d", cfg_.negotiation_port);
    std::lock_guard<std::mutex> g(lock_);
    client_ended_locked(k, -1, ip, true);
    return;
  }
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  getsockname(c, reinterpret_cast<sockaddr*>(&local), &llen);
  float sr;
  {
    std::lock_guard<std::mutex> g(lock_);
    sr = self_.sr;
    link_.client_connected(local);  // before the start line: the own server may be the one it meets
  }
  bool busy = false;
  {
    std::unique_ptr<Trust> trust = trust_for(c, false, ip);
    Dialogue d(c, life_, report_line(), "vashseek: connection probably closed during sockGets",
               cfg_.read_timeout);
    // The server may first finish another peer's negotiation before it acknowledges.
    const Ms span = cfg_.read_timeout + cfg_.negotiation_limit;
    d.set_deadline(std::chrono::steady_clock::now() + span, span);
    d.limit_proposals(kMaxProposals);
    const int p = client_dialogue(d, sr_to_int(sr), trust.get());
    trust.reset();  // the key's copy is wiped
    if (p == kPeerBusy) {
      // Not a failure of the peer: it is negotiating already, perhaps with this object
      // through the negotiation it opened. No back-off, so that nothing holds that one back.
      busy = true;
      if (!life_.stopped())
        queue(Event::kPost, "vashseek: peer %s is in another negotiation or link, ours withdrawn",
              dotted(ip).c_str());
    }
    if (p >= 0) {
      d.clear_deadline();
      {
        std::lock_guard<std::mutex> g(lock_);
        peers_.linked(k, c);
        link_.client_agreed();
        queue_outlets_locked(static_cast<float>(p), ip, static_cast<float>(p + 1));
      }
      client_heartbeat(d, cfg_.heartbeat, [this] {
        std::lock_guard<std::mutex> g(lock_);
        return link_.client_linked();
      });
    }
  }
  {
    // The link has ended: after a short back-off the peer can be negotiated with again.
    std::lock_guard<std::mutex> g(lock_);
    client_ended_locked(k, c, ip, !busy);
  }
  plat::close_socket(c);
}

// ---- observers ----

PeerRecord SeekCore::self() const {
  std::lock_guard<std::mutex> g(lock_);
  return self_;
}

PeerRecord SeekCore::peer(int slot) const {
  std::lock_guard<std::mutex> g(lock_);
  return peers_.get(slot);
}

std::string SeekCore::search_text() const {
  std::lock_guard<std::mutex> g(lock_);
  return search_;
}

int SeekCore::npeers() const {
  std::lock_guard<std::mutex> g(lock_);
  return peers_.npeers();
}

int SeekCore::last_slot() const {
  std::lock_guard<std::mutex> g(lock_);
  return link_.client_slot();
}

int SeekCore::naccepted() const {
  std::lock_guard<std::mutex> g(lock_);
  return link_.server_linked() ? 1 : 0;
}

}  // namespace seek
}  // namespace vash
