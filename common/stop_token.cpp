/*
 * Lets one thread end another's blocking waits. The waits on descriptors work in rounds: look at
 * the flag, poll the caller's descriptors beside the latch, look at the flag again. stop() sets
 * the flag before it wakes the latch, so a poll ended by the latch finds the flag set. The mutex
 * joins the flag to the watch list and to the timed sleep.
 */
#include "stop_token.h"

#include <algorithm>
#include <climits>

namespace vash {

StopToken::StopToken() { plat::open_latch(latch_); }

StopToken::~StopToken() { plat::close_wakeup(latch_); }

void StopToken::stop() {
  {
    // Without the lock, a sleeper that had just found the flag clear but was not yet waiting would
    // miss the notify and sleep its full time.
    std::lock_guard<std::mutex> g(m_);
    stopped_ = true;
    for (int fd : watched_) plat::shutdown_socket(fd);
  }
  cv_.notify_all();
  plat::wake(latch_);
}

bool StopToken::sleep_for(Ms d) {
  std::unique_lock<std::mutex> g(m_);
  return !cv_.wait_for(g, d, [this] { return stopped_.load(); });
}

bool StopToken::wait_fd(int fd, short events) {
  for (;;) {
    if (stopped()) return false;
    plat::PollFd p[2] = {{fd, events, 0}, {latch_.rd, POLLIN, 0}};
    // Without a latch, look at the flag a few times a second.
    int r = plat::poll(p, 2, latch_.rd >= 0 ? -1 : 100);
    if (stopped()) return false;
    if (r < 0 && plat::interrupted(plat::last_error())) continue;
    if (r < 0 || p[0].revents) return true;  // the caller's own call reports any error
  }
}

StopToken::Wait StopToken::wait_fd_for(int fd, short events, Ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stopped()) return Wait::kStopped;
    // Rounded up, so 0.4 ms left polls for 1 ms; truncation would give 0 and time out early.
    auto left = std::chrono::ceil<Ms>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Wait::kTimedOut;
    plat::PollFd p[2] = {{fd, events, 0}, {latch_.rd, POLLIN, 0}};
    // Without a latch, look at the flag a few times a second.
    int step = static_cast<int>(std::min<long long>(left, latch_.rd >= 0 ? INT_MAX : 100));
    int r = plat::poll(p, 2, step);
    if (stopped()) return Wait::kStopped;
    if (r < 0 && plat::interrupted(plat::last_error())) continue;
    if (r < 0 || (r > 0 && p[0].revents)) return Wait::kReady;  // the caller's call reports errors
  }
}

StopToken::Wait StopToken::wait_fds_for(plat::PollFd* fds, size_t n, Ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The extra last place holds the latch; the caller's array only gets revents back.
  std::vector<plat::PollFd> p(n + 1);
  for (;;) {
    if (stopped()) return Wait::kStopped;
    auto left = std::chrono::ceil<Ms>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Wait::kTimedOut;
    for (size_t i = 0; i < n; i++) p[i] = {fds[i].fd, fds[i].events, 0};
    p[n] = {latch_.rd, POLLIN, 0};
    int step = static_cast<int>(std::min<long long>(left, latch_.rd >= 0 ? INT_MAX : 100));
    int r = plat::poll(p.data(), n + 1, step);
    if (stopped()) return Wait::kStopped;
    if (r < 0 && plat::interrupted(plat::last_error())) continue;
    bool any = false;
    for (size_t i = 0; i < n; i++) {
      fds[i].revents = p[i].revents;
      any = any || p[i].revents;
    }
    // A failed poll also counts as ready, so kReady can come with no revents set.
    if (r < 0 || any) return Wait::kReady;
  }
}

bool StopToken::watch(int fd) {
  std::lock_guard<std::mutex> g(m_);
  watched_.push_back(fd);
  // If stop() ran first, its loop missed this descriptor. It stays listed even when false is
  // returned.
  if (stopped_) plat::shutdown_socket(fd);
  return !stopped_;
}

// Call this before closing the descriptor, or stop() could shut down an unrelated one that reuses
// the number. One call drops one entry.
void StopToken::unwatch(int fd) {
  std::lock_guard<std::mutex> g(m_);
  auto it = std::find(watched_.begin(), watched_.end(), fd);
  if (it != watched_.end()) watched_.erase(it);
}

}  // namespace vash
