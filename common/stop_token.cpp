#include "stop_token.h"

#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vash {

StopToken::StopToken() { efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

StopToken::~StopToken() {
  if (efd_ >= 0) close(efd_);
}

void StopToken::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    stopped_ = true;
    for (int fd : watched_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (efd_ >= 0) {
    uint64_t one = 1;
    ssize_t r = write(efd_, &one, sizeof one);
    (void)r;
  }
}

bool StopToken::sleep_for(Ms d) {
  std::unique_lock<std::mutex> g(m_);
  return !cv_.wait_for(g, d, [this] { return stopped_.load(); });
}

bool StopToken::wait_fd(int fd, short events) {
  for (;;) {
    if (stopped()) return false;
    pollfd p[2] = {{fd, events, 0}, {efd_, POLLIN, 0}};
    // Without an eventfd, look at the flag a few times a second.
    int r = poll(p, 2, efd_ >= 0 ? -1 : 100);
    if (stopped()) return false;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[0].revents) return true;  // the caller's own call reports any error
  }
}

StopToken::Wait StopToken::wait_fd_for(int fd, short events, Ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stopped()) return Wait::kStopped;
    auto left = std::chrono::ceil<Ms>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Wait::kTimedOut;
    pollfd p[2] = {{fd, events, 0}, {efd_, POLLIN, 0}};
    // Without an eventfd, look at the flag a few times a second.
    int step = static_cast<int>(std::min<long long>(left, efd_ >= 0 ? INT_MAX : 100));
    int r = poll(p, 2, step);
    if (stopped()) return Wait::kStopped;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r > 0 && p[0].revents)) return Wait::kReady;  // the caller's call reports errors
  }
}

StopToken::Wait StopToken::wait_fds_for(struct pollfd* fds, size_t n, Ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<pollfd> p(n + 1);
  for (;;) {
    if (stopped()) return Wait::kStopped;
    auto left = std::chrono::ceil<Ms>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Wait::kTimedOut;
    for (size_t i = 0; i < n; i++) p[i] = {fds[i].fd, fds[i].events, 0};
    p[n] = {efd_, POLLIN, 0};
    int step = static_cast<int>(std::min<long long>(left, efd_ >= 0 ? INT_MAX : 100));
    int r = poll(p.data(), static_cast<nfds_t>(n + 1), step);
    if (stopped()) return Wait::kStopped;
    if (r < 0 && errno == EINTR) continue;
    bool any = false;
    for (size_t i = 0; i < n; i++) {
      fds[i].revents = p[i].revents;
      any = any || p[i].revents;
    }
    if (r < 0 || any) return Wait::kReady;
  }
}

bool StopToken::watch(int fd) {
  std::lock_guard<std::mutex> g(m_);
  watched_.push_back(fd);
  if (stopped_) shutdown(fd, SHUT_RDWR);
  return !stopped_;
}

void StopToken::unwatch(int fd) {
  std::lock_guard<std::mutex> g(m_);
  auto it = std::find(watched_.begin(), watched_.end(), fd);
  if (it != watched_.end()) watched_.erase(it);
}

}  // namespace vash
