// The sending half of a Pd class: the sender's core with its connection state outlet, its
// info outlet, the poll registration of its connection worker's hand-over, and the handlers
// of the messages that drive it. vashtx~ is one sending half; vashlat~ holds one beside a
// receiving half.
//
// Life: the constructor only builds the core (no Pd call), so the half can be placed into
// its object right after pd_new; attach() then wires it to the object's outlets and Pd's poll
// loop, and detach() undoes that in the object's free method. The core is shared with the
// connection worker, which may still be resolving a name when the object goes away: the last
// of the two to finish releases it.
#pragma once

#include <m_pd.h>

#include <memory>

#include "console.h"
#include "dsp_outbox.h"
#include "sender_core.h"
#include "tester_policy.h"

namespace vash {

struct SendingOptions {
  const char* prefix;     // the class name, first word of every line
  int inlets;             // signal inlets, 1..32
  int frames_per_packet;  // 128 for the sender, 256 for the tester
  int default_port;       // port of a connect that gives none
  // The latency tester's ways (read by the constructor only); nullptr: the sender's.
  const TesterPolicy* tester = nullptr;
  // Channels in effect from the start, where not one per inlet (a multichannel cord's room
  // is larger than the stream it starts with); 0: one per inlet.
  int channels = 0;
};

class SendingHalf final : SenderHost {
 public:
  SendingHalf(const void* owner, const SendingOptions& o)
      : opts_(o),
        console_(owner, o.prefix),
        core_(std::make_shared<SenderCore>(o.inlets, o.frames_per_packet)),
        knows_compressed_(!o.tester) {
    core_->set_default_port(o.default_port);
    if (o.tester && o.tester->stamp) core_->number_from(o.tester->stamp);
    if (o.channels > 0) core_->start_with_channels(o.channels);
  }
  SendingHalf(const SendingHalf&) = delete;
  SendingHalf& operator=(const SendingHalf&) = delete;

  void attach(t_outlet* state, t_outlet* info);
  void detach();

  // ---- messages ----
  void connect(t_symbol* host, t_floatarg port);
  void disconnect();
  void onoff(t_floatarg f);  // 0 disconnects, anything else connects to the last host
  void host(t_symbol* host);
  void channels(t_floatarg n);
  // Counts of `channels` above `limit` are clamped to it (the channels a multichannel cord
  // brings in; the inlets otherwise).
  void limit_channels(int limit) { limit_ = limit; }
  void format(t_symbol* name);
  void mtu(t_floatarg bytes) { core_->mtu(bytes, *this); }
  void keep(t_floatarg f) { core_->keep(f, *this); }
  // bang: format, channels, framesize, bitrate, then ipaddr on the info outlet. A class
  // that reports more in between calls the two parts itself.
  void bang_stream();
  void bang_host() const;

  // ---- DSP ----
  // Takes the sample rate; false (with the console line) when the block size does not divide
  // a packet, and the class then adds no perform routine.
  bool dsp(t_float samplerate, int n);
  // One block; a packet that is complete is sent, numbered as the tester policy says. A
  // failed send is reported after the tick.
  void perform(int n, const float* const* in) { core_->perform(n, in, *this); }
  // What the object's perform routines emit, after the tick: the sending half's report of a
  // failed send, and whatever the class notes beside it, in one order.
  DspOutbox& outbox() { return outbox_; }

  const Console& console() const { return console_; }
  int packet_count() const { return core_->packet_count(); }
  int blocksize() const { return core_->blocksize(); }
  int inlets() const { return opts_.inlets; }

 private:
  static void wakeup(void* z, int fd);
  static void report_failure(void* z, const t_float*) {
    auto* half = static_cast<SendingHalf*>(z);
    half->core_->report_failure(*half);
  }
  // SenderHost: the core's lines and state, in Pd's thread.
  void say(Cause c, const char* text) override { console_.said(c, text); }
  void state(float v) override { outlet_float(state_, v); }
  static void report_refusal(void* z, const t_float* v) {
    auto* half = static_cast<SendingHalf*>(z);
    half->core_->report_refusal(*half, v[0] != 0);
  }
  // The reports wait for the outbox's clock (at once, should one tick fill the outbox).
  bool defer_failure() override { return outbox_.note(report_failure, this); }
  bool defer_refusal(bool refused) override {
    return outbox_.note(report_refusal, this, refused ? 1 : 0);
  }

  void refuse_unpolled(int fd);

  const SendingOptions opts_;
  const Console console_;
  std::shared_ptr<SenderCore> core_;
  DspOutbox outbox_;
  // `format mp3` and `format aac` are named as not compiled in (the sender), or refused like
  // any word it does not know (the tester).
  const bool knows_compressed_;
  t_outlet* state_ = nullptr;
  t_outlet* info_ = nullptr;
  int wakeup_fd_ = -1;
  int unpolled_ = -1;  // the wake-up that did not fit Pd's poll loop
  int limit_ = kMaxChannels;
};

// "signal vector size too large (needs to be even divisor of <frames>)", the refusal of a DSP
// block size that does not divide a packet.
void refuse_block_size(const Console& console, int frames_per_packet);

}  // namespace vash
