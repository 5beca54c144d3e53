// Discovery and negotiation for vashseek, free of Pd.
//
// SeekCore holds one object's record (own identity, tags, search text, the one-slot peer
// table, the sockets) under one mutex and runs its workers: the announcer, the listener, the
// negotiation server, a negotiation client per hand-over of a peer and a search per "search"
// message. Workers never call Pd: their console lines and the "port"/"connect" outlet
// messages go into an event queue and Pd's thread is woken through the Handover to drain it.
//
// Every blocking wait of a worker is interruptible: sleeps wait on a condition variable,
// accept/recv/connect wait in poll() together with an eventfd, and connections read with
// sockGets are shut down on stop. stop() therefore ends and joins every worker promptly.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handover.h"

namespace vash {
namespace seek {

using Ms = std::chrono::milliseconds;

constexpr const char* kGroup = "239.255.255.251";
constexpr uint16_t kDiscoveryPort = 1901;
constexpr uint16_t kReplyPort = 8026;
constexpr uint16_t kNegotiationPort = 8022;
constexpr int kMessageSize = 256;  // ADV/SRC datagrams, line buffers
constexpr int kLineMax = 255;      // characters stored by one sockGets
constexpr int kNameMax = 10;
constexpr int kTagsMax = 64;
constexpr int kSearchMax = 63;
constexpr int kPeerSlots = 1;
constexpr int kRetrySecs = 5;

// One instance as announced: the own record, or a peer slot.
struct PeerRecord {
  char app[20] = {0};
  float sr = 0;
  int32_t blocksize = 0;
  char nid[kNameMax + 1] = {0};
  int32_t status = 0;
  uint32_t ip = 0;    // network byte order
  uint16_t port = 0;  // host byte order
  int32_t fd = -1;
  char tags[kTagsMax + 1] = {0};
  size_t tag_end = 0;  // append position in tags (own record only)
};

// ---- pure pieces ----

// Case-insensitive substring test; an empty needle is contained in everything.
bool contains_ci(const char* hay, const char* needle);
// Sample rate as sent and compared: truncated toward zero; NaN and out-of-range give 0.
int sr_to_int(float sr);
// Formats an ADV/REP text (with the record) or, for SRC, the search text, into out[256].
// `kind` is copied as given into the first line. Returns the text's length.
int format_announce(char* out, const char* kind, const PeerRecord& self);
int format_search(char* out, const char* kind, const char* search);
// Fills app, nid, tags, sr and blocksize of `slot` from a NUL-terminated message. Values are
// clipped to their fields. 0, or -1 (slot untouched) when one of the four labels is missing.
int parse_announce(const char* text, PeerRecord& slot);
// Appends `tag` and the separator; false (list unchanged) when it does not fit.
bool add_tag(PeerRecord& self, const char* tag);
// Replaces the tag list with the non-empty texts that fit, in order.
void set_tags(PeerRecord& self, const std::vector<std::string>& texts);
// Port proposal from one random() draw: 49150..65533.
int port_from_draw(long r);
// Tags of an ADV are wanted by the search text (a '*' in it accepts everything).
bool adv_wanted(const char* search, const char* peer_tags);
// An SRC's search text matches the own tags (a '*' in it matches everything).
bool src_matches(const char* own_tags, const char* peer_search);
// The line's leading decimal integer, 0 when none (clamped to int).
int leading_int(const char* line);

// ---- cooperative stop ----

class StopToken {
 public:
  StopToken();
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  void stop();
  bool stopped() const { return stopped_.load(); }
  // Sleeps for `d`; false when stopped (at once or during the sleep).
  bool sleep_for(Ms d);
  // Waits until `fd` is ready for `events` (POLLIN/POLLOUT); false when stopped.
  bool wait_fd(int fd, short events);
  // A connection that stop() shuts down, waking any read or write blocked on it. Returns
  // false when already stopped (the fd has been shut down then).
  bool watch(int fd);
  void unwatch(int fd);

 private:
  std::atomic<bool> stopped_{false};
  int efd_ = -1;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> watched_;
};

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
  Ms idle{10000};    // sleep step of a listener that has handed a peer over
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
  static int live_instances() { return live_.load(); }

 private:
  void queue(Event::Kind kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void queue_outlets(float port, uint32_t ip, float connect_port);

  void announce_main();
  void listen_main();
  void server_main();
  void client_main(int slot, uint32_t ip);
  void search_main(StopToken& tok);

  int my_server_socket(uint16_t port, StopToken& tok);
  int my_client_socket(uint32_t ip, uint16_t port, StopToken& tok);
  int send_datagram(const char* text);
  int send_rep(const char* text, uint32_t ip);
  bool handle_adv(const char* text, const sockaddr_in& src);
  void handle_src(const char* text, const sockaddr_in& src);
  int is_new_peer_locked(int slot) const;
  // With lock_ held: hands slot k to a new negotiation client.
  void hand_over_locked(int k);

  const SeekConfig cfg_;
  mutable std::mutex lock_;
  PeerRecord self_;
  PeerRecord peers_[kPeerSlots];
  char search_[kSearchMax + 1] = "*";
  int npeers_ = 0;
  int last_slot_ = -1;
  int listen_sock_ = -1;
  int announce_sock_ = -1;
  sockaddr_in announce_dest_{};
  int server_sock_ = -1;
  int search_sock_ = -1;
  int accepted_fd_ = -1;
  int naccepted_ = 0;

  StopToken life_;  // announcer, listener, server, clients
  std::unique_ptr<StopToken> search_tok_;
  std::thread announce_thread_, listen_thread_, server_thread_, search_thread_;
  std::vector<std::thread> clients_;  // guarded by lock_
  bool stopped_ = false;

  std::vector<Event> events_;
  Handover handover_;
  static std::atomic<int> live_;
};

}  // namespace seek
}  // namespace vash

// Plain helpers exported unmangled by the plug-in (the ones that take the Pd object live in
// vashseek.cpp).
extern "C" {
char* strip_chars(const char* str, const char* chars) __attribute__((visibility("default")));
void UUID_gen(char* buf, int len) __attribute__((visibility("default")));
}
