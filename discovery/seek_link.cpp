#include "seek_link.h"

#include <algorithm>
#include <cstring>

namespace vash {
namespace seek {

// ---- the link ----

Link::State Link::state() const {
  if (client_ == Part::kLinked || server_ == Part::kLinked) return State::kLinked;
  if (server_ == Part::kNegotiating) return State::kServer;
  if (client_ == Part::kNegotiating) return State::kClient;
  return State::kIdle;
}

void Link::begin_client(int slot, const PeerRecord& peer) {
  client_ = Part::kNegotiating;
  client_slot_ = slot;
  client_ip_ = peer.ip;
  memcpy(client_nid_, peer.nid, sizeof client_nid_);
  client_nid_[kNameMax] = '\0';
  client_local_ = sockaddr_in{};
}

void Link::end_client() {
  last_client_linked_ = client_ == Part::kLinked;
  client_ = Part::kNone;
  client_slot_ = -1;
  client_local_ = sockaddr_in{};
}

void Link::talk(uint32_t ip) {
  talking_ = true;
  server_ip_ = ip;
  server_ = Part::kNone;
}

void Link::end_server() {
  server_ = Part::kNone;
  talking_ = false;
  server_ip_ = 0;
}

bool Link::may_hand_over(uint32_t ip) const {
  return state() == State::kIdle && !(talking_ && server_ip_ == ip);
}

bool Link::taken_by_other(uint32_t ip) const {
  if (state() == State::kIdle) return false;
  if (client_running() && client_ip_ == ip) return false;
  if (server_ != Part::kNone && server_ip_ == ip) return false;
  return true;
}

bool Link::admit(const char* own_nid, uint32_t local_ip, const sockaddr_in& peer, bool commit) {
  if (state() == State::kLinked) return false;
  if (client_running()) {
    // The own client, come to the own server, is the same negotiation seen from its other end.
    const bool own = client_local_.sin_port != 0 && client_local_.sin_port == peer.sin_port &&
                     client_local_.sin_addr.s_addr == peer.sin_addr.s_addr;
    if (!own) {
      // The client negotiates with another peer: that one comes first.
      if (client_ip_ != peer.sin_addr.s_addr) return false;
      // The peer and this object each opened a negotiation towards the other. Both sides
      // decide alike, from what both know alike: the two names, which always differ (an
      // object never goes to its own name); the addresses only in case they did not. The
      // lower side keeps its own negotiation and refuses this one.
      int order = strncmp(own_nid, client_nid_, kNameMax);
      if (order == 0) {
        const uint32_t own_ip = ntohl(local_ip), their_ip = ntohl(peer.sin_addr.s_addr);
        order = own_ip < their_ip ? -1 : own_ip > their_ip ? 1 : 0;
      }
      if (order < 0) return false;
    }
  }
  if (commit) server_ = Part::kNegotiating;
  return true;
}

// ---- the peer table ----

void PeerTable::fill(int slot, const PeerRecord& announced) {
  copy_announced(peers_[slot], announced);
}

void PeerTable::fill(int slot, const PeerRecord& announced, uint32_t ip, uint16_t port) {
  PeerRecord& p = peers_[slot];
  copy_announced(p, announced);
  p.ip = ip;
  p.port = port;
}

int PeerTable::is_new(int k, const char* own_nid) const {
  if (!valid(k)) return -2;
  if (strncmp(peers_[k].nid, own_nid, kNameMax) == 0) return -1;
  for (int i = 0; i < npeers_ && i < kPeerSlots; i++)
    if (strncmp(peers_[k].nid, peers_[i].nid, kNameMax) == 0) return -2;
  return 1;
}

void PeerTable::linked(int slot, int fd) {
  peers_[slot].status = 1;
  peers_[slot].fd = fd;
  npeers_++;
}

void PeerTable::unlinked(int slot, int fd) {
  PeerRecord& p = peers_[slot];
  if (p.status == 1) npeers_--;
  p.status = 0;
  if (p.fd == fd) p.fd = -1;
}

void PeerTable::close_all() {
  for (PeerRecord& p : peers_) {
    if (p.status == 1 && p.fd >= 0) plat::close_socket(p.fd);
    p.status = 0;
    p.fd = -1;
  }
}

// ---- the back-off ----

void BackOff::add(uint32_t ip, Clock::time_point now, Clock::duration span) {
  until_.erase(std::remove_if(until_.begin(), until_.end(),
                              [&](const auto& b) { return b.second <= now || b.first == ip; }),
               until_.end());
  if (until_.size() >= kMost) until_.erase(until_.begin());
  until_.push_back({ip, now + span});
}

bool BackOff::holds(uint32_t ip, Clock::time_point now) const {
  for (const auto& b : until_)
    if (b.first == ip && b.second > now) return true;
  return false;
}

}  // namespace seek
}  // namespace vash
