// The vashseek object's record and its threads, free of Pd.
//
// Map: SeekConfig, the times and ports (tests shorten and move them); Event, what the
// workers hand to Pd's thread; SeekCore, one object's record (own identity, tags, search
// text, the link state, the peer table, the trust state, the sockets) under one mutex, its
// messages, and its workers:
// the announcer, the listener, the negotiation server, a negotiation client per hand-over of
// a peer and a search per "search" message. The texts live in seek_texts.h, the negotiation
// dialogue in seek_negotiation.h.
//
// Bounds on what peers can cost (SeekConfig): every connect gives up after connect_timeout;
// the server holds at most `pending` accepted connections waiting for their start line, each
// for read_timeout, and serves one negotiation at a time within negotiation_limit; a peer
// whose negotiation failed is passed over by the listener and the server for `backoff`.
//
// One peer at a time: an object takes part in at most one negotiation or link, its Link
// (seek_link.h: idle, client, server or linked). While one runs, neither the listener nor
// the search hands a peer over, and the server refuses new negotiations at their start line.
// Two objects that open negotiations towards each other at about the same time are one
// pairing wanted twice: the side whose name sorts lower keeps its own and its server refuses
// the other's, the higher side's server answers and its own negotiation, refused, ends
// without a word on the outlets (Link::admit). Another peer turned away meanwhile (its
// announcement or negotiation, once per peer; its reply to a search, once for that search)
// is told of on the console; the pairing itself, from either end, turns nobody away
// (Link::taken_by_other).
//
// Locks: lock_ is the record's one mutex, and nothing else is taken while it is held (a stop
// token is stopped, a thread joined, a socket waited on only without it).
//
// With a secret (set_secret), announcements carry a proof and the negotiation proves the
// secret on both sides before anything is emitted (seek_trust.h); peers that fail are
// ignored with one console line per address and cause.
//
// Workers never call Pd: their console lines and the "port"/"connect" outlet messages go
// into an event queue and Pd's thread is woken through the Handover to drain it. Every
// blocking wait of a worker is interruptible through a StopToken (sleeps, polls beside a
// latch, watched connections shut down), so stop() ends and joins every worker promptly.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handover.h"
#include "platform.h"
#include "seek_link.h"
#include "seek_negotiation.h"
#include "seek_texts.h"
#include "seek_trust.h"
#include "stop_token.h"

namespace vash {
namespace seek {

// Times and ports. The defaults are the protocol's; tests shorten and move them.
struct SeekConfig {
  std::string group = kGroup;
  uint16_t discovery_port = kDiscoveryPort;
  uint16_t reply_port = kReplyPort;
  uint16_t negotiation_port = kNegotiationPort;
  Ms retry{kRetrySecs * 1000};
  Ms announce_period{20000};
  Ms heartbeat{5000};
  Ms stagger{1000};  // between the starts of announcer, listener and server
  Ms reply_time{10000};    // how long a search reads replies after its SRC
  Ms read_timeout{10000};  // a read on a negotiation connection gives up after this
  Ms connect_timeout{3000};     // every TCP connect (negotiation client, REP)
  Ms negotiation_limit{5000};   // server: start line to agreement; client: this + read_timeout
  Ms backoff{2000};             // a peer whose negotiation failed waits this long
  int pending = 4;              // connections the server holds waiting for their start line
  // The first announcement waits for the listener's join and the server's listening socket,
  // at most this long; one that comes ready later is announced again at once.
  Ms first_wait{3000};
  Ms announce_gap{1000};  // at least this between announcements asked for out of turn
  int proof_window = kProofWindowSecs;  // seconds an ADV's or SRC's stamp may be off our clock
};

struct Event {
  enum Kind { kPost, kError, kPort, kConnect };
  Kind kind;
  std::string text;  // console line, or the address of "connect"
  float value = 0;   // port of "port" and "connect"
};

class SeekCore {
 public:
  // `name` null or empty draws a 9-character name. Starts no thread.
  SeekCore(const char* name, float samplerate, int blocksize, SeekConfig cfg = SeekConfig());
  ~SeekCore();
  SeekCore(const SeekCore&) = delete;
  SeekCore& operator=(const SeekCore&) = delete;

  // Starts announcer, listener and negotiation server; their staggered start happens in the
  // threads themselves, so this returns at once.
  void start();
  // Stops and joins every worker, then closes the sockets. Idempotent.
  void stop();

  // ---- messages (Pd's thread) ----
  void addtag(const char* tag);
  void list(const std::vector<std::string>& texts);
  void search(const char* text);
  // Sets the pairing secret from `len` bytes of `word`; an empty word clears it. The word
  // is not kept: only a key derived from it, wiped when cleared or at destruction.
  void set_secret(const char* word, size_t len);

  // ---- hand-over to Pd's thread ----
  int wakeup_fd() const { return handover_.fd(); }
  std::vector<Event> take_events();

  // ---- the exported pieces, working on this object ----
  int send_qarn_msg(const char* kind, int slot);
  int parse_announce_msg(int slot, const char* text);
  int is_new_peer(int slot);
  // The search body, run in the caller's thread until a reply was handled or stop().
  void do_search();

  // ---- observers, for tests ----
  PeerRecord self() const;
  PeerRecord peer(int slot) const;
  std::string search_text() const;
  int npeers() const;
  int last_slot() const;
  int naccepted() const;
  bool has_secret() const;
  static int live_instances() { return live_.load(); }

 private:
  // ---- the event queue ----
  // Formats a line and queues it; takes lock_, so never call it with lock_ held.
  void queue(Event::Kind kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Queues `e` with lock_ held and wakes Pd's thread.
  void queue_locked(Event e);
  // Queues the line unless `tok` has been stopped (the ending of a stopped worker is no news).
  void queue_unless(const StopToken& tok, Event::Kind kind, const char* line);
  // With lock_ held: the outlet messages of an agreement, "port" first.
  void queue_outlets_locked(float port, uint32_t ip, float connect_port);
  // Runs a thread body: nothing it throws (only an allocation can) may end the host process;
  // it is reported on the console as "vashseek: <name> thread failed: <what>".
  template <typename F>
  void run_worker(const char* name, F body) noexcept {
    try {
      body();
    } catch (const std::exception& e) {
      worker_failed(name, e.what());
    } catch (...) {
      worker_failed(name, "unknown exception");
    }
  }
  void worker_failed(const char* name, const char* what) noexcept;
  // A line about a peer that failed, at most once per address and cause (PeerLines); `fmt`
  // takes the kind (may be empty) and the peer's address.
  enum Cause {
    kAdvMissing, kAdvWrong, kSrcMissing, kSrcWrong, kRepMissing, kRepWrong,
    kServerMissing, kServerWrong, kClientMissing, kClientWrong,
    kAdvStale, kAdvRepeated, kSrcStale, kSrcRepeated,
    kPendingSilent, kPendingLong, kPendingClosed,
    kSlotTaken,  // a new peer turned away while the one place is another peer's (posted)
  };
  // `off`: how far a stale proof's clock is from ours (kAdvStale, kSrcStale).
  void peer_line(uint32_t ip, Cause cause, const char* kind, long off = 0);
  // Proof check of a received announcement; false (with a line) when it fails. Always true
  // without a secret. An ADV or SRC (no `answered`) must be fresh too: recent by its stamp's
  // clock and not taken before.
  bool announcement_trusted(const char* text, uint32_t ip, const char* kind,
                            const unsigned char* answered, unsigned char* nonce);
  // The key for one dialogue, and where it says a peer failed; null without a secret.
  std::unique_ptr<Trust> trust_for(int fd, bool server, uint32_t peer_ip);
  // With lock_ held: the short back-off after a failed negotiation, and whether it holds.
  void back_off_locked(uint32_t ip);
  bool backed_off_locked(uint32_t ip) const;
  // A dialogue's console lines, queued as errors.
  Report report_line();

  // Asks the announcer for an announcement out of turn (after the gap since the last one).
  void announce_soon_locked();
  // One part of what the first announcement waits for has come (lock_ held): a part that
  // comes after that announcement asks for another.
  void came_ready_locked(bool* part);
  void announce_main();
  void listen_main();
  // The listener's socket: opened, bound, in the group and published; -1 on stop.
  int open_listener();
  // Takes the messages on `s` until a receive fails (true: `s` is closed, open another) or
  // a stop (false).
  bool listen_on(int s);
  void server_main();
  void client_main(int slot, uint32_t ip);
  void search_main(StopToken& tok);
  // Takes replies on the listening socket `s` until one is handed over or `end` comes.
  void search_replies(int s, StopToken& tok, std::chrono::steady_clock::time_point end);
  // Accepts one reply on `s` and reads it into `buf` (emptied, with its line, when it could
  // not be read). False when `end` or a stop came first; *accepted: a connection was taken.
  bool take_reply(int s, StopToken& tok, std::chrono::steady_clock::time_point end, char* buf,
                  sockaddr_in* peer, bool* accepted);

  int my_server_socket(uint16_t port, StopToken& tok);
  int my_client_socket(uint32_t ip, uint16_t port, StopToken& tok);
  // One negotiation on an accepted connection whose start line `first` has come, and its
  // heartbeat. While they run, `side` keeps the waiting room going.
  void serve(int conn, const sockaddr_in& peer, const char* first, int own_sr,
             const Side& side);
  // The server's waiting room (server thread only): connections accepted and waiting for
  // their start line, at most cfg_.pending.
  struct Waiting {
    int fd;
    sockaddr_in peer;
    std::chrono::steady_clock::time_point since;
    bool ready;  // its start line has come
    std::unique_ptr<LineReader> reader;
  };
  // Accepts every connection waiting on the listening socket `srv`.
  void room_take(int srv);
  // The waiting connection to let go for a newcomer from `newcomer` (-1: the newcomer).
  int room_victim(uint32_t newcomer);
  // Reads what the waiting connections have sent; lets go of the finished and the late.
  void room_look();
  // The next to serve: the oldest ready one whose peer is not backing off; -1 none.
  int room_pick();
  void room_drop(size_t i);
  // Waits for what the waiting room or the listening socket `srv` brings next; false on stop.
  bool room_wait(int srv);
  int send_datagram(const char* text);
  int send_rep(const char* text, uint32_t ip);
  bool handle_adv(const char* text, const sockaddr_in& src);
  void handle_src(const char* text, const sockaddr_in& src);
  // With lock_ held: hands slot k to a new negotiation client (the link's way into client).
  void hand_over_locked(int k);
  // With lock_ held: the client on slot k has ended over `fd` (-1: it never connected); the
  // link's way out of client and of a client's link. `back_off`: the peer failed.
  void client_ended_locked(int k, int fd, uint32_t ip, bool back_off);
  // Joins the negotiation clients that have ended (called without lock_).
  void reap_clients();
  // The listener after its hand-over: waits until no client runs; false on stop. *linked:
  // the client that ended last had reached its agreement.
  bool wait_client_ended(bool* linked);

  const SeekConfig cfg_;
  mutable std::mutex lock_;
  PeerRecord self_;
  PeerTable peers_;
  Link link_;
  char search_[kSearchMax + 1] = "*";
  int listen_sock_ = -1;
  int announce_sock_ = -1;
  sockaddr_in announce_dest_{};
  int server_sock_ = -1;
  int search_sock_ = -1;
  int accepted_fd_ = -1;  // the server's connection while its link lives
  TrustState trust_;
  PeerLines peer_lines_;
  BackOff backoff_;
  std::vector<Waiting> waiting_;  // the server thread's

  StopToken life_;  // announcer, listener, server, clients
  std::unique_ptr<StopToken> search_tok_;
  std::thread announce_thread_, listen_thread_, server_thread_, search_thread_;
  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Client> clients_;  // guarded by lock_
  std::condition_variable client_ended_;  // with lock_: a client has ended, or a stop
  // The announcer's wake-up, with lock_: ready, asked, or a stop.
  std::condition_variable announce_wake_;
  bool listener_in_ = false;     // the listener has joined the group (or tried)
  bool server_up_ = false;       // the negotiation server listens
  bool announced_ = false;       // the first announcement has gone out
  bool announce_asked_ = false;  // an announcement out of turn is wanted
  bool stopped_ = false;

  std::vector<Event> events_;
  Handover handover_;
  static std::atomic<int> live_;
};

}  // namespace seek
}  // namespace vash
