#include "sending_half.h"

#include "pd_glue.h"

namespace vash {

void refuse_block_size(const Console& console, int frames_per_packet) {
  console.say(Cause::kBlockSize, frames_per_packet);
}

void SendingHalf::attach(t_outlet* state, t_outlet* info) {
  state_ = state;
  info_ = info;
  outbox_.attach(console_);
  const int fd = core_->wakeup_fd();
  if (fd < 0) return;
  if (add_poll(fd, wakeup, this))
    wakeup_fd_ = fd;
  else
    refuse_unpolled(fd);
}

// Without its wake-up in Pd's poll loop no connection report would ever reach the object:
// it does not connect.
void SendingHalf::refuse_unpolled(int fd) {
  unpolled_ = fd;
  console_.say(Cause::kWakeupNotInPoll, fd, plat::kHostPollLimit);
}

void SendingHalf::detach() {
  // What the last tick noted goes out first. Closing the link reports 0 like a disconnect; a
  // worker still resolving keeps the core it shares alive and, stopped, gives up once its
  // lookup returns.
  outbox_.detach();
  core_->disconnect(*this);
  core_->stop();
  if (wakeup_fd_ >= 0) remove_poll(wakeup_fd_);
  wakeup_fd_ = -1;
}

void SendingHalf::wakeup(void* z, int) {
  auto* half = static_cast<SendingHalf*>(z);
  guard(half->console_, "connection report", [&] {
    half->outbox_.flush();
    half->core_->drain(*half);
  });
}

void SendingHalf::connect(t_symbol* host, t_floatarg port) {
  if (unpolled_ >= 0) return refuse_unpolled(unpolled_);
  core_->connect(host->s_name, port, *this);
}

// The methods that can emit let what the last tick noted go out first.
void SendingHalf::disconnect() {
  outbox_.flush();
  core_->disconnect(*this);
}

void SendingHalf::onoff(t_floatarg f) {
  if (f != 0 && unpolled_ >= 0) return refuse_unpolled(unpolled_);
  outbox_.flush();
  core_->onoff(f, *this);
}

void SendingHalf::host(t_symbol* host) { core_->set_host(host->s_name); }

void SendingHalf::channels(t_floatarg n) {
  core_->channels(n > limit_ && n <= kMaxChannels ? static_cast<t_floatarg>(limit_) : n, *this);
}

void SendingHalf::format(t_symbol* name) { core_->format(name->s_name, *this, knows_compressed_); }

void SendingHalf::bang_stream() {
  outbox_.flush();
  const SenderCore::Info info = core_->info();
  emit(info_, gensym("format"), gensym(info.format));
  emit(info_, gensym("channels"), info.channels);
  emit(info_, gensym("framesize"), info.framesize);
  emit(info_, gensym("bitrate"), info.bitrate);
}

void SendingHalf::bang_host() const {
  emit(info_, gensym("ipaddr"), gensym(core_->info().host.c_str()));
}

bool SendingHalf::dsp(t_float samplerate, int n) {
  core_->set_samplerate(samplerate);
  if (core_->block_size_ok(n)) return true;
  refuse_block_size(console_, opts_.frames_per_packet);
  return false;
}

}  // namespace vash
