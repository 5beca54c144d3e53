// The sender's state and logic, free of Pd: connection handling, the connection worker and
// the packet assembly. The Pd class vashtx~ is a thin adapter around it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console_causes.h"
#include "handover.h"
#include "platform.h"
#include "stop_token.h"
#include "stream_format.h"

namespace vash {

// What the core asks of Pd's thread. Called only from Pd's thread, never with the lock held.
class SenderHost {
 public:
  virtual ~SenderHost() = default;
  // A console line: the cause's wording filled in (console_causes.h), with no name in front.
  virtual void say(Cause cause, const char* text) = 0;
  virtual void state(float connected) = 0;  // outlet 0
  // perform() met a failed send and stopped sending on the link. A host that runs perform
  // inside a real-time tick returns true and calls report_failure() once the tick is over;
  // by default the failure is reported at once.
  virtual bool defer_failure() { return false; }
  // With keep 1, perform() met the start (refused true) or the end of a run of refused sends;
  // the host calls report_refusal() after the tick, as for a failure.
  virtual bool defer_refusal(bool refused) {
    (void)refused;
    return false;
  }
};

// Resolves a host name to its first IPv4 address; false when nothing is found.
using Resolver = std::function<bool(const std::string& host, in_addr* out)>;
bool resolve_ipv4(const std::string& host, in_addr* out);

class SenderCore : public std::enable_shared_from_this<SenderCore> {
 public:
  static constexpr int kFramesPerPacket = 128;

  // `ninlets` is clamped to 1..32. `frames_per_packet` is 128 for the sender; the latency
  // tester uses the same assembly with 256.
  explicit SenderCore(int ninlets, int frames_per_packet = kFramesPerPacket,
                      Resolver resolver = resolve_ipv4);
  ~SenderCore();
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;

  static int clamp_inlets(float f);

  // ---- messages (Pd's thread) ----
  // host == nullptr: argument omitted. port 0 (or omitted): the default port; one outside
  // 1..65535 is refused with a line, and nothing changes.
  void connect(const char* host, float port, SenderHost& out);
  void disconnect(SenderHost& out);
  void set_host(const char* host);
  void onoff(float f, SenderHost& out);
  void channels(float n, SenderHost& out);
  // format <word>: "float", "16bit" or "8bit" by prefix ("floaty" is float). "mp3" and "aac"
  // are named as not compiled in, or, with names_compressed false, refused like any other
  // word; a refused word leaves the format in use.
  void format(const char* name, SenderHost& out, bool names_compressed = true);
  // mtu <bytes>: each packet's payload goes out in datagrams of at most that many bytes
  // (0: one datagram, as ever). 0 or kMinMtu..kMaxMtu; anything else is refused with a line.
  static constexpr int kMinMtu = 64;
  static constexpr int kMaxMtu = 65507;  // the most one IPv4 datagram carries
  void mtu(float bytes, SenderHost& out);
  // keep 1: a send the far end refuses (nothing listens there now) keeps the link: state 0
  // while the refusals go on, 1 again once sends have gone through for a while.
  void keep(float f, SenderHost& out);
  // Before the first perform: the channel count in effect from the start (clamped to the
  // inlets), where it is not all of them. No line.
  void start_with_channels(int n);
  // Port used by connect when it is given none, or 0 (8000 unless set).
  void set_default_port(int port);
  // The object is going away: a worker still resolving a name gives up when the lookup
  // returns, without connecting or leaving lines for a Pd object that is no more.
  void stop() { stop_.stop(); }

  struct Info {
    const char* format;
    int channels;
    int framesize;
    float bitrate;
    std::string host;
  };
  Info info() const;

  // ---- DSP (Pd's thread) ----
  // Block size accepted by the packet assembly (a divisor of the frames per packet).
  bool block_size_ok(int n) const { return n > 0 && n <= frames_per_packet_ && frames_per_packet_ % n == 0; }
  void set_samplerate(float sr);
  // One DSP block of n frames, one vector per inlet. Sends the packet when it is complete.
  // Allocates nothing.
  void perform(int n, const float* const* in, SenderHost& out);
  // The number a packet that is sent carries: its packet count, or, once `from` is given,
  // the value *from holds at the moment the packet is complete (a relay that sends back the
  // numbers it received). Set before the first perform; *from must outlive the calls to it.
  void number_from(const int32_t* from) { number_from_ = from; }
  // Block size the packet assembly is set up for (64 until perform meets another).
  int blocksize() const;
  // After a failed send (see SenderHost::defer_failure): closes the link, posts the failed
  // call and emits 0 on outlet 0. False when no failure waits.
  bool report_failure(SenderHost& out);
  // After the start or the end of a run of refused sends (see SenderHost::defer_refusal):
  // posts the refusal (at most one line in kRefusalQuiet seconds) and emits 0, or emits 1.
  void report_refusal(SenderHost& out, bool refused);
  static constexpr double kRefusalQuiet = 10;
  // Sends that go through for this long end a run of refusals.
  static constexpr double kResumeSeconds = 2;

  // ---- hand-over from the connection worker ----
  int wakeup_fd() const { return handover_.fd(); }
  // Posts what the worker left and reports a finished connection on outlet 0; from then on
  // perform() sends on it. A failure not reported yet goes first.
  void drain(SenderHost& out);

  // ---- observers, for tests ----
  bool connected() const;
  bool worker_running() const;
  int packet_count() const;
  static int live_instances() { return live_.load(); }

 private:
  void worker_main();
  // A line of the worker's, for Pd's thread; a line of Pd's thread, at once.
  void queue_line(Cause c, ...);
  void queue_socket_error(const char* label, int err);
  static void tell(SenderHost& out, Cause c, ...);
  // Closes the socket under the lock; true when one was open.
  bool close_locked();
  // A send failed (DSP tick, lock held): the link stops sending; report_failure() closes it.
  bool fail_locked(const char* label, int err);
  // Sends the packet's header and payload (lock held); the failed call or nullptr.
  const char* send_packet_locked(int* err);
  // Packets that go through in kResumeSeconds.
  int resume_packets() const;

  const Resolver resolver_;
  const int ninlets_;
  const int frames_per_packet_;

  mutable std::mutex lock_;
  // Connection fields. The worker leaves a connected socket in pending_sock_; it becomes the
  // sending socket only in drain(), in Pd's thread, so that the "connected" line and the 1 on
  // outlet 0 always come before the first send and any failure of it.
  int sock_ = -1;
  int pending_sock_ = -1;
  bool connected_ = false;
  bool worker_ = false;          // an attempt runs, or its success is not reported yet
  bool result_pending_ = false;  // the worker connected; Pd's thread reports it
  std::string host_ = "localhost";
  int port_ = 0;
  int default_port_ = 8000;
  // Packet assembly.
  stream_tag tag_{};
  std::vector<uint8_t> payload_;
  int blocksize_ = 64;
  int blocks_per_packet_;
  int block_index_ = 0;
  int samplerate_ = 0;
  int pending_channels_;
  int pending_format_ = FORMAT_FLOAT;
  int packet_count_ = 0;
  const int32_t* number_from_ = nullptr;  // Pd's thread only
  // Lines the worker left for Pd's thread.
  struct Said {
    Cause cause;
    std::string text;
  };
  std::vector<Said> queue_;
  Handover handover_;
  StopToken stop_;
  // The link of a failed send, until report_failure() closes and reports it.
  int failed_sock_ = -1;
  const char* failed_call_ = nullptr;
  int failed_err_ = 0;
  int mtu_ = 0;
  // keep 1: the run of refused sends in progress, and the sends through since the last one.
  bool keep_ = false;
  bool refused_ = false;
  int through_ = 0;
  const char* refused_call_ = nullptr;
  int refused_err_ = 0;
  double refusal_said_at_ = -1e9;  // Pd's thread
  bool refusal_said_ = false;      // the run in progress was posted

  static std::atomic<int> live_;
};

}  // namespace vash
