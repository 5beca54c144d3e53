// The discovery record's negotiation server: its waiting room of connections that have not
// sent their start line yet, and the negotiation with one peer at a time (the dialogue itself
// is in seek_negotiation.cpp).
#include "seek_core.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "socklib.h"

namespace vash {
namespace seek {

// ---- negotiation server ----

void SeekCore::serve(int conn, const sockaddr_in& peer, const char* first, int own,
                     const Side& side) {
  const uint32_t ip = peer.sin_addr.s_addr;
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  getsockname(conn, reinterpret_cast<sockaddr*>(&local), &llen);
  {
    std::lock_guard<std::mutex> g(lock_);
    link_.talk(ip);
  }
  bool turned_away = false;  // refused because another peer has the place
  const Admit admit = [this, &peer, &local, &turned_away](bool commit) {
    std::lock_guard<std::mutex> g(lock_);
    const bool ok = link_.admit(self_.nid, local.sin_addr.s_addr, peer, commit);
    if (!ok) turned_away = link_.taken_by_other(peer.sin_addr.s_addr);
    return ok;
  };
  ServerResult r;
  {
    std::unique_ptr<Trust> trust = trust_for(conn, true, ip);
    Dialogue d(conn, life_, report_line(), "connection probably closed during sockGets",
               cfg_.read_timeout);
    d.set_side(&side);
    d.hold(first);
    d.set_deadline(std::chrono::steady_clock::now() + cfg_.negotiation_limit,
                   cfg_.negotiation_limit);
    d.limit_proposals(kMaxProposals);
    r = server_dialogue(d, own, trust.get(), &admit);
    trust.reset();  // the key's copy is wiped
    if (r.kind == ServerResult::kRefused && turned_away) peer_line(ip, kSlotTaken, "");
    if (r.kind == ServerResult::kAgreed) {
      d.clear_deadline();
      {
        std::lock_guard<std::mutex> g(lock_);
        accepted_fd_ = conn;
        link_.server_agreed();
        queue_outlets_locked(static_cast<float>(static_cast<long long>(r.port) + 1), ip,
                             static_cast<float>(r.port));
      }
      // While the link lives nobody else is negotiated with; the waiting room still takes
      // newcomers and lets go of those whose time is up.
      server_heartbeat(d);
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  accepted_fd_ = -1;
  link_.end_server();
  // A refused peer did nothing wrong: it asked while this object was busy.
  if (!life_.stopped() && r.kind != ServerResult::kRefused) back_off_locked(ip);
}

void SeekCore::room_drop(size_t i) {
  plat::close_socket(waiting_[i].fd);
  waiting_.erase(waiting_.begin() + static_cast<long>(i));
}

int SeekCore::room_victim(uint32_t newcomer) {
  // A full room makes room at the cost of the host that holds the most of it, so that one
  // host's connections cannot keep every other peer out: its oldest that has not sent its
  // start line, else (when the newcomer is not its own) its oldest, else the newcomer.
  int most = 1, host = -1;
  for (size_t i = 0; i < waiting_.size(); i++) {
    const uint32_t ip = waiting_[i].peer.sin_addr.s_addr;
    int n = ip == newcomer;
    for (const Waiting& w : waiting_) n += w.peer.sin_addr.s_addr == ip;
    if (n > most) most = n, host = static_cast<int>(i);
  }
  if (host >= 0) {
    const uint32_t ip = waiting_[static_cast<size_t>(host)].peer.sin_addr.s_addr;
    int oldest = -1;
    for (size_t i = 0; i < waiting_.size(); i++) {
      if (waiting_[i].peer.sin_addr.s_addr != ip) continue;
      if (!waiting_[i].ready) return static_cast<int>(i);
      if (oldest < 0) oldest = static_cast<int>(i);
    }
    return ip == newcomer ? -1 : oldest;
  }
  // One connection a host: the oldest that has not sent its start line, else the oldest
  // ready one of a peer that has just failed, else the newcomer.
  for (size_t i = 0; i < waiting_.size(); i++)
    if (!waiting_[i].ready) return static_cast<int>(i);
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < waiting_.size(); i++)
    if (backed_off_locked(waiting_[i].peer.sin_addr.s_addr)) return static_cast<int>(i);
  return -1;
}

void SeekCore::room_take(int srv) {
  const size_t room = static_cast<size_t>(std::max(cfg_.pending, 1));
  for (int n = 0; n < 64; n++) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int conn = plat::accept_socket(srv, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (conn < 0) {
      const int err = plat::last_error();
      if (plat::would_block(err) || plat::interrupted(err)) return;
      if (!life_.stopped()) queue(Event::kError, "ERROR on accept");
      life_.sleep_for(cfg_.backoff);  // out of descriptors, say: no spinning
      return;
    }
    if (waiting_.size() >= room) {
      const int victim = room_victim(peer.sin_addr.s_addr);
      if (victim < 0) {
        plat::close_socket(conn);
        continue;
      }
      room_drop(static_cast<size_t>(victim));
    }
    waiting_.push_back(
        {conn, peer, std::chrono::steady_clock::now(), false, std::make_unique<LineReader>()});
  }
}

void SeekCore::room_look() {
  const auto now = std::chrono::steady_clock::now();
  bool linked;
  {
    std::lock_guard<std::mutex> g(lock_);
    linked = link_.state() == Link::State::kLinked;
  }
  for (size_t i = 0; i < waiting_.size();) {
    Waiting& w = waiting_[i];
    const uint32_t ip = w.peer.sin_addr.s_addr;
    if (!w.ready) {
      int n = w.reader->feed(w.fd, kLineMax);
      if (n >= 0) {
        w.ready = true;
      } else if (n != LineReader::kMore) {
        peer_line(ip, n == LineReader::kTooLong ? kPendingLong : kPendingClosed, "");
        room_drop(i);
        continue;
      } else if (now - w.since >= cfg_.read_timeout) {
        peer_line(ip, kPendingSilent, "");
        room_drop(i);
        continue;
      }
    } else if (now - w.since >= cfg_.read_timeout + cfg_.negotiation_limit) {
      // Its client has given up waiting for the acknowledge by now.
      room_drop(i);
      continue;
    }
    if (w.ready && linked && strstr(w.reader->line(), "NEGOSTART")) {
      // While a link is up every new negotiation is refused at once, not kept waiting.
      plat::send_now(w.fd, "NEGOFAIL\n\r", 10);
      bool other;  // not the linked peer's own second negotiation
      {
        std::lock_guard<std::mutex> g(lock_);
        other = link_.taken_by_other(ip);
      }
      if (other) peer_line(ip, kSlotTaken, "");
      room_drop(i);
      continue;
    }
    i++;
  }
}

int SeekCore::room_pick() {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < waiting_.size(); i++)
    if (waiting_[i].ready && !backed_off_locked(waiting_[i].peer.sin_addr.s_addr))
      return static_cast<int>(i);
  return -1;
}

void SeekCore::server_main() {
  if (!life_.sleep_for(2 * cfg_.stagger)) return;
  int own;
  {
    std::lock_guard<std::mutex> g(lock_);
    own = sr_to_int(self_.sr);
  }
  struct Closer {
    SeekCore& c;
    ~Closer() {
      while (!c.waiting_.empty()) c.room_drop(0);
    }
  } closer{*this};

  int srv = -1;
  Side side{-1, nullptr};
  while (!life_.stopped()) {
    // The listening socket stays open from one cycle to the next: closing and opening it
    // again would reset a peer that connects in between.
    if (srv < 0) {
      srv = my_server_socket(cfg_.negotiation_port, life_);
      if (life_.stopped()) {
        if (srv >= 0) plat::close_socket(srv);
        return;
      }
      if (srv < 0) queue_unless(life_, Event::kError, "ServerSocket error\n");
      if (srv >= 0) {
        listen(srv, std::max(cfg_.pending, 1));
        plat::set_nonblocking(srv, true);  // taken as it comes
        side = {srv, [this, srv] {
                  room_take(srv);
                  room_look();
                }};
      }
      std::lock_guard<std::mutex> g(lock_);
      server_sock_ = srv;
      if (srv >= 0) came_ready_locked(&server_up_);
    }
    if (srv < 0) {
      // Nothing to accept and so nothing to read from either.
      queue_unless(life_, Event::kError, "ERROR on accept");
      queue_unless(life_, Event::kError, "connection probably closed during sockGets");
      if (!life_.sleep_for(cfg_.retry)) return;
      continue;
    }
    room_take(srv);
    room_look();
    // One negotiation at a time; the waiting room is served meanwhile.
    const int pick = room_pick();
    if (pick >= 0) {
      Waiting w = std::move(waiting_[static_cast<size_t>(pick)]);
      waiting_.erase(waiting_.begin() + pick);
      serve(w.fd, w.peer, w.reader->line(), own, side);
      plat::close_socket(w.fd);
      continue;
    }
    if (!room_wait(srv)) return;
  }
}

bool SeekCore::room_wait(int srv) {
  // A new connection, a waiting one's line, the first one's time to run out, or (looked at a
  // few times a second) a waiting peer's back-off to end.
  std::vector<plat::PollFd> fds;
    fds.push_back({srv, POLLIN, 0});
  const auto now = std::chrono::steady_clock::now();
  auto wake = now + cfg_.read_timeout;
  for (Waiting& w : waiting_) {
    if (w.ready) {
      wake = std::min(wake, now + Ms(100));
      continue;
    }
    fds.push_back({w.fd, POLLIN, 0});
    wake = std::min(wake, w.since + cfg_.read_timeout);
  }
  auto left = std::chrono::ceil<Ms>(wake - std::chrono::steady_clock::now());
  return life_.wait_fds_for(fds.data(), fds.size(), std::max(left, Ms(1))) !=
         StopToken::Wait::kStopped;
}

}  // namespace seek
}  // namespace vash
