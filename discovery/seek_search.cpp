// The discovery record's search: an SRC to the group, then the replies on TCP 8026 until
// one is handed over or the reply time ends.
#include "seek_core.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "socklib.h"

namespace vash {
namespace seek {

// ---- search ----

namespace {

using SteadyClock = std::chrono::steady_clock;

// Reads a REP: until the peer closes, the buffer is full or the SMP line is complete (and,
// when `proof` is wanted, the AUTH line after it). -1 on a read error, -2 when `end` comes
// (or a stop) first.
int read_reply(int fd, char* buf, StopToken& tok, SteadyClock::time_point end, bool proof) {
  int n = 0;
  buf[0] = '\0';
  while (n < kLineMax) {
    auto left = std::chrono::ceil<Ms>(end - SteadyClock::now());
    if (tok.wait_fd_for(fd, POLLIN, left) != StopToken::Wait::kReady) return -2;
    ssize_t r = plat::read_socket(fd, buf + n, static_cast<size_t>(kLineMax - n));
    if (r < 0 && plat::interrupted(plat::last_error())) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    n += static_cast<int>(r);
    buf[n] = '\0';
    const char* smp = find_ci(buf, "SMP:");
    if (smp && !proof && strchr(smp, '\n')) break;
    const char* auth = smp ? strstr(smp, "\r\nAUTH:") : nullptr;
    if (auth && strchr(auth + 2, '\n')) break;
  }
  buf[n] = '\0';
  return n;
}

}  // namespace

void SeekCore::do_search() { search_main(life_); }

void SeekCore::search_main(StopToken& tok) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (announce_sock_ != -1) break;
    }
    if (!tok.sleep_for(cfg_.retry)) return;
  }
  // Listen for replies before asking, so that no early reply finds the port closed.
  int s = my_server_socket(cfg_.reply_port, tok);
  if (tok.stopped()) {
    if (s >= 0) plat::close_socket(s);
    return;
  }
  if (s < 0) queue_unless(tok, Event::kError, "ServerSocket error\n");
  // Every instance whose tags match answers at once: a queue of one would drop the SYNs of
  // all but the first, and a reply that must retry may miss the reply time.
  if (s >= 0) listen(s, 8);
  {
    std::lock_guard<std::mutex> g(lock_);
    search_sock_ = s;
  }
  send_qarn_msg("SRC", 0);
  search_replies(s, tok, SteadyClock::now() + cfg_.reply_time);
  // The reply time is over (or the search has its peer): later replies find the port closed.
  // A new search and the free method join this thread before they close search_sock_.
  if (s >= 0 && !tok.stopped()) {
    std::lock_guard<std::mutex> g(lock_);
    if (search_sock_ == s) {
      plat::close_socket(s);
      search_sock_ = -1;
    }
  }
}

bool SeekCore::take_reply(int s, StopToken& tok, SteadyClock::time_point end, char* buf,
                          sockaddr_in* peer, bool* accepted) {
  int conn = -1;
  if (s >= 0) {
    auto left = std::chrono::ceil<Ms>(end - SteadyClock::now());
    if (tok.wait_fd_for(s, POLLIN, left) != StopToken::Wait::kReady) return false;
    socklen_t plen = sizeof *peer;
    conn = plat::accept_socket(s, reinterpret_cast<sockaddr*>(peer), &plen);
  }
  int n = -1;
  if (conn < 0) {
    queue_unless(tok, Event::kError, "ERROR on accept");
  } else {
    tok.watch(conn);
    n = read_reply(conn, buf, tok, end, has_secret());
    tok.unwatch(conn);
    plat::close_socket(conn);
  }
  if (tok.stopped() || n == -2) return false;
  if (n < 0) {
    buf[0] = '\0';
    queue_unless(tok, Event::kError, "connection probably closed during sockGets");
  }
  *accepted = conn >= 0;
  return true;
}

void SeekCore::search_replies(int s, StopToken& tok, SteadyClock::time_point end) {
  char own[kNameMax + 1];
  {
    std::lock_guard<std::mutex> g(lock_);
    memcpy(own, self_.nid, sizeof own);
  }
  char buf[kMessageSize] = {0};
  // Replies are taken one at a time until one hands a peer over or the reply time is over;
  // those that cannot be used (the own instance's, a known peer's, malformed) are passed over.
  for (;;) {
    sockaddr_in peer{};
    bool accepted = false;
    if (!take_reply(s, tok, end, buf, &peer, &accepted)) return;
    bool client_runs, other;
    {
      std::lock_guard<std::mutex> g(lock_);
      client_runs = link_.client_running();
      other = link_.taken_by_other(peer.sin_addr.s_addr);
    }
    if (!contains_ci(buf, "Qarn-")) {
      queue_unless(tok, Event::kPost, "invalid puredata vashseek message");
      if (!accepted) return;  // no reply port, or accepting fails: nothing more will come
      continue;
    }
    if (!contains_ci(buf, "REP")) continue;
    // The table's one slot is the running client's (said unless it is this very peer's).
    if (client_runs) {
      if (other) queue_unless(tok, Event::kError, "Max number of connections reached");
      return;
    }
    PeerRecord cand;
    if (parse_announce(buf, cand) < 0) continue;
    // With a secret, only a reply that answers this search's own nonce counts.
    unsigned char asked[kStampBytes];
    {
      std::lock_guard<std::mutex> g(lock_);
      memcpy(asked, trust_.src_nonce, sizeof asked);
    }
    if (!announcement_trusted(buf, peer.sin_addr.s_addr, "REP", asked, nullptr)) continue;
    // The own listener answers the own SRC whenever the own tags match the search text.
    if (strncmp(cand.nid, own, kNameMax) == 0) continue;
    queue(Event::kPost,
          "vashseek: peer data: app: %s, name = %s, tags: %s, SR = %d, framesize: %d \n",
          cand.app, cand.nid, cand.tags, sr_to_int(cand.sr), static_cast<int>(cand.blocksize));
    reap_clients();
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!link_.may_hand_over(peer.sin_addr.s_addr)) {
        // The listener took the slot meanwhile, or the server negotiates: with another peer,
        // this one is turned away; with this one, the pairing goes on there.
        if (link_.taken_by_other(peer.sin_addr.s_addr))
          queue_locked({Event::kError, "Max number of connections reached", 0});
        return;
      }
      peers_.fill(0, cand, peer.sin_addr.s_addr, ntohs(peer.sin_port));
      if (peers_.is_new(0, self_.nid) != 1) continue;  // a peer already negotiated with
      hand_over_locked(0);
    }
    return;
  }
}

}  // namespace seek
}  // namespace vash
