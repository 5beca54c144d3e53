// One peer at a time, and the small tables the record's workers share: the object's link
// state (Link), the peer table (PeerTable) and the short back-off of failed peers (BackOff).
// None of them locks: the record holds them under its one mutex (seek_core.h).
#pragma once

#include <stdint.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform.h"
#include "seek_texts.h"

namespace vash {
namespace seek {

// The object's one negotiation or link. Its state is one of four:
//   idle        nothing: a peer may be handed to a negotiation client;
//   client      a negotiation client runs towards the peer handed over (client_peer);
//   server      the server has taken up a negotiation for good (admit with `commit`);
//   linked      a negotiation reached its agreement, on either side, and its heartbeat runs.
// Each side has one way in and one way out:
//   client: begin_client (idle -> client), client_agreed (client -> linked),
//           end_client (client or linked -> idle);
//   server: admit (idle -> server), server_agreed (server -> linked),
//           end_server (server or linked -> idle).
// The two sides hold the state together only where one pairing is seen from both of its
// ends: the own client reaching the own server, or two objects that each opened a
// negotiation towards the other, where the side whose name sorts higher takes up the other's
// while its own, about to be refused, has not ended yet. The state is then the further of
// the two (linked, then server, then client).
//
// Before the server takes a negotiation up it only talks with its peer (talk): that costs
// the object nothing (with a secret the server takes a negotiation up only once its peer has
// proven the secret, so that strangers hold nothing back), but that peer is not handed to a
// client meanwhile.
class Link {
 public:
  enum class State { kIdle, kClient, kServer, kLinked };
  State state() const;

  // ---- the client's side ----
  // A client starts on `slot` towards `peer` (as announced, with the address it came from).
  void begin_client(int slot, const PeerRecord& peer);
  // The client's own end of its connection (to know it when it meets the own server).
  void client_connected(const sockaddr_in& local) { client_local_ = local; }
  void client_agreed() { client_ = Part::kLinked; }
  // The client has ended, linked or not: the slot is free again.
  void end_client();
  // From begin_client to end_client.
  bool client_running() const { return client_ != Part::kNone; }
  bool client_linked() const { return client_ == Part::kLinked; }
  // The slot the running client works on; -1 while none runs.
  int client_slot() const { return client_running() ? client_slot_ : -1; }
  // The client that ended last had reached its agreement.
  bool last_client_linked() const { return last_client_linked_; }

  // ---- the server's side ----
  // The server talks with a peer at `ip` (network byte order), not yet the object's one.
  void talk(uint32_t ip);
  // Whether the server takes up the negotiation from `peer` that came in at the own
  // address `local_ip` (network byte order); `own_nid` is the object's name. With `commit`
  // a true answer makes it the object's one (state server).
  bool admit(const char* own_nid, uint32_t local_ip, const sockaddr_in& peer, bool commit);
  void server_agreed() { server_ = Part::kLinked; }
  // The server's negotiation or link has ended, or it never took one up.
  void end_server();
  bool server_linked() const { return server_ == Part::kLinked; }

  // A peer at `ip` may be handed to a new client: the object is idle and the server does not
  // talk with that peer either.
  bool may_hand_over(uint32_t ip) const;
  // The object's one negotiation or link is with a peer at another address than `ip`: a peer
  // at `ip` that asks now is turned away because the place is taken. (The peer it pairs with,
  // met from its other end too, is not.)
  bool taken_by_other(uint32_t ip) const;

 private:
  enum class Part { kNone, kNegotiating, kLinked };
  // The peer a running client is handed (as announced) and its own end of the connection.
  Part client_ = Part::kNone;
  int client_slot_ = -1;
  uint32_t client_ip_ = 0;
  char client_nid_[kNameMax + 1] = {0};
  sockaddr_in client_local_{};
  bool last_client_linked_ = false;
  // The server's negotiation: kNegotiating once admitted for good; `talking_` from talk()
  // to end_server.
  Part server_ = Part::kNone;
  bool talking_ = false;
  uint32_t server_ip_ = 0;
};

// The peer table: the slots the listener and the search fill from announcements, and the
// peers negotiated with on the client's side (`status` 1 and the connection in `fd`).
class PeerTable {
 public:
  static bool valid(int slot) { return slot >= 0 && slot < kPeerSlots; }
  // A copy of the slot; an empty record outside the table.
  PeerRecord get(int slot) const { return valid(slot) ? peers_[slot] : PeerRecord(); }
  uint32_t ip(int slot) const { return peers_[slot].ip; }
  // Stores what an announcement says into a valid slot, and where it came from.
  void fill(int slot, const PeerRecord& announced);
  void fill(int slot, const PeerRecord& announced, uint32_t ip, uint16_t port);
  // 1 when the slot names a new peer, -1 when it names this object (`own_nid`), -2 when it
  // names a peer negotiated with; -2 outside the table too (nothing there counts as new).
  int is_new(int slot, const char* own_nid) const;
  // The client on `slot` reached its agreement over `fd`; its link has ended.
  void linked(int slot, int fd);
  void unlinked(int slot, int fd);
  // The number of slots holding a negotiated peer.
  int npeers() const { return npeers_; }
  // Closes the connections still held and marks every slot free (the object stops).
  void close_all();

 private:
  PeerRecord peers_[kPeerSlots];
  int npeers_ = 0;
};

// Peers whose negotiation has just failed, each passed over until its time is up.
class BackOff {
 public:
  using Clock = std::chrono::steady_clock;
  // `ip` waits until `now` + `span`. Only the peers still waiting are kept; a table full of
  // them lets go of the oldest.
  void add(uint32_t ip, Clock::time_point now, Clock::duration span);
  bool holds(uint32_t ip, Clock::time_point now) const;
  void clear() { until_.clear(); }

 private:
  static constexpr size_t kMost = 64;
  std::vector<std::pair<uint32_t, Clock::time_point>> until_;
};

}  // namespace seek
}  // namespace vash
