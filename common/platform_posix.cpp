// The platform layer on Linux and other POSIX systems (macOS). Linux-only calls are kept to
// this file, each with a plain-POSIX way beside it.
#include "platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#endif

namespace vash {
namespace plat {

namespace {

#if !defined(__linux__)
// Reads the flags first and adds one bit, so other descriptor flags survive. If the read fails,
// the descriptor is left as it was.
void set_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
#endif

// strerror_r comes in two kinds: GNU's returns the text, POSIX's fills the buffer.
[[maybe_unused]] const char* strerror_result(char* text, char*) { return text; }
// The type strerror_r returns picks the overload at compile time, so error_text needs no test for
// the C library. A nonzero result means no usable text and becomes nullptr.
[[maybe_unused]] const char* strerror_result(int r, char* buf) { return r == 0 ? buf : nullptr; }

#if defined(__linux__)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // SIGPIPE is ignored by the plug-ins that write to streams
#endif

}  // namespace

int poll(PollFd* fds, size_t n, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
}

void start_sockets() {}

// The setting holds for the whole process, not for one socket or thread. Writes to a closed peer
// then return -1 with EPIPE.
void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

Socket open_socket(int family, int type, int protocol, bool inherit) {
#if defined(__linux__)
  // Setting the flag in the creating call leaves no moment in which a fork and exec on another
  // thread could pass the socket on.
  return socket(family, inherit ? type : type | SOCK_CLOEXEC, protocol);
#else
  const int s = socket(family, type, protocol);
  if (s >= 0 && !inherit) set_cloexec(s);
  return s;
#endif
}

Socket accept_socket(Socket listener, sockaddr* peer, socklen_t* len, bool inherit) {
#if defined(__linux__)
  // On Linux an accepted socket does not take the listener's close-on-exec flag, so it is asked
  // for here each time.
  return inherit ? accept(listener, peer, len) : accept4(listener, peer, len, SOCK_CLOEXEC);
#else
  const int s = accept(listener, peer, len);
  if (s >= 0 && !inherit) set_cloexec(s);
  return s;
#endif
}

int close_socket(Socket s) { return close(s); }

// The descriptor stays open and its number taken, so close_socket is still needed afterwards.
void shutdown_socket(Socket s) { shutdown(s, SHUT_RDWR); }

bool set_nonblocking(Socket s, bool on) {
  const int flags = fcntl(s, F_GETFL);
  if (flags < 0) return false;
  return fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

int set_option(Socket s, int level, int name, const void* value, socklen_t len) {
  return setsockopt(s, level, name, value, len);
}

int get_option(Socket s, int level, int name, void* value, socklen_t* len) {
  return getsockopt(s, level, name, value, len);
}

void ask_receive_buffer(Socket s, int bytes) {
#if defined(__linux__)
  // The forced size needs CAP_NET_ADMIN. Without it the call fails and the plain request below
  // applies, which the kernel limits to its own maximum.
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
#endif
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool raise_send_priority(Socket s, int priority) {
#if defined(__linux__)
  return setsockopt(s, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
#else
  (void)s;
  (void)priority;
  return true;
#endif
}

ssize_t send_packet(Socket s, const void* buf, size_t len) { return send(s, buf, len, kNoSignal); }

ssize_t send_now(Socket s, const void* buf, size_t len) {
  // MSG_DONTWAIT covers this call alone, so the socket's own blocking mode does not matter and is
  // not changed.
  return send(s, buf, len, MSG_DONTWAIT | kNoSignal);
}

ssize_t recv_now(Socket s, void* buf, size_t len, bool peek) {
  return recv(s, buf, len, peek ? MSG_PEEK | MSG_DONTWAIT : MSG_DONTWAIT);
}

ssize_t recv_datagram(Socket s, void* buf, size_t len) {
#if defined(__linux__)
  // MSG_TRUNC: the read returns the datagram's whole length.
  return recv(s, buf, len, MSG_TRUNC | MSG_DONTWAIT);
#else
  // Elsewhere MSG_TRUNC means nothing to recv: a look into room for any datagram tells the
  // length, then the datagram is taken.
  static thread_local unsigned char room[65536];
  // The peek leaves the datagram queued, and the second recv takes it. Both see the same datagram
  // only while nobody else reads this socket. With 1500 bytes waiting and len 1000, the second
  // call stores 1000, the rest is discarded, and 1500 is returned.
  const ssize_t whole = recv(s, room, sizeof room, MSG_PEEK | MSG_DONTWAIT);
  if (whole < 0) return whole;
  const ssize_t got = recv(s, buf, len, MSG_DONTWAIT);
  return got < 0 ? got : whole;
#endif
}

int recv_datagrams(Socket s, unsigned char* const* places, const size_t* sizes, size_t* lens, int n) {
  if (n <= 0) return 0;
#if defined(__linux__)
  constexpr int kMost = 64;
  // The arrays live on the stack, so one call takes at most 64. Asked for 100, it returns 64 at
  // most and the others stay queued for the next call.
  if (n > kMost) n = kMost;
  mmsghdr msgs[kMost];
  iovec iov[kMost];
  for (int i = 0; i < n; i++) {
    iov[i].iov_base = places[i];
    iov[i].iov_len = sizes[i];
    // The array starts uninitialised. Clearing each header keeps the kernel from following stray
    // name or control pointers.
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: each msg_len is the datagram's whole length, as with recv.
  const int got = recvmmsg(s, msgs, static_cast<unsigned>(n), MSG_TRUNC | MSG_DONTWAIT, nullptr);
  // On failure got is -1, so the loop does not run and lens stays untouched. A length above
  // sizes[i] marks a datagram that was cut short.
  for (int i = 0; i < got; i++) lens[i] = msgs[i].msg_len;
  return got;
#else
  return recv_datagrams_in_turn(s, places, sizes, lens, n);
#endif
}

ssize_t read_socket(Socket s, void* buf, size_t len) { return read(s, buf, len); }

ssize_t write_socket(Socket s, const void* buf, size_t len) { return write(s, buf, len); }

int last_error() { return errno; }
void set_last_error(int err) { errno = err; }
bool interrupted(int err) { return err == EINTR; }
// POSIX lets the two numbers differ, so both are tested.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool connect_pending(int err) { return err == EINPROGRESS; }
bool connection_reset(int err) { return err == ECONNRESET; }
bool connection_refused(int err) { return err == ECONNREFUSED; }
const int kTimedOut = ETIMEDOUT;
const int kNotASocket = EBADF;

const char* error_text(int err, char* buf, size_t len) {
  const char* text = strerror_result(strerror_r(err, buf, len), buf);
  if (text) return text;
  snprintf(buf, len, "Unknown error %d", err);
  return buf;
}

void print_error(const char* label) { perror(label); }

bool open_wakeup(Wakeup& w) {
  int fds[2];
#if defined(__linux__)
  // Both ends are non-blocking: the write end so that wake returns when the pipe is full, the read
  // end so that drain stops once it is empty.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
#else
  if (pipe(fds) != 0) return false;
  for (int fd : fds) {
    set_cloexec(fd);
    set_nonblocking(fd, true);
  }
#endif
  w.rd = fds[0];
  w.wr = fds[1];
  w.counter = false;
  return true;
}

bool open_latch(Wakeup& w) {
#if defined(__linux__)
  // The count starts at 0, which is unreadable. The first wake makes it positive, and it stays
  // readable as long as nobody reads it.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  w.rd = w.wr = fd;
  w.counter = true;
  return true;
#else
  return open_wakeup(w);
#endif
}

void close_wakeup(Wakeup& w) {
  if (w.rd >= 0) close(w.rd);
  // A latch has one descriptor in both fields. Closing it twice could close an unrelated
  // descriptor that had just been given the same number.
  if (w.wr >= 0 && w.wr != w.rd) close(w.wr);
  w.rd = w.wr = kNoSocket;
}

void wake(const Wakeup& w) {
  if (w.wr < 0) return;
  ssize_t r;
  if (w.counter) {
    // An eventfd takes writes of eight bytes, and a shorter one fails with EINVAL.
    uint64_t one = 1;
    r = write(w.wr, &one, sizeof one);
  } else {
    char b = 1;
    r = write(w.wr, &b, 1);
  }
  (void)r;  // EAGAIN: a wake-up is already pending
}

void drain(const Wakeup& w) {
  if (w.rd < 0) return;
  char buf[64];
  // With 150 bytes pending the reads return 64, 64 and 22, then -1 on the empty pipe ends the
  // loop.
  while (read(w.rd, buf, sizeof buf) > 0) {
  }
}

void* host_function(const char* name) { return dlsym(RTLD_DEFAULT, name); }

// Pd keeps one past its highest descriptor and hands select() one more than that: the
// highest descriptor it can take without select reading and writing past its sets is
// FD_SETSIZE - 2.
const int kHostPollLimit = FD_SETSIZE - 1;

// With an FD_SETSIZE of 1024 the limit is 1023, so 1022 is the highest descriptor accepted. Only
// the value counts here, so the number of entries is ignored.
bool fits_host_poll(Socket s, int) { return s >= 0 && s < kHostPollLimit; }

#if defined(__linux__)
Socket open_socket_set() { return epoll_create1(EPOLL_CLOEXEC); }

void close_socket_set(Socket set) {
  if (set >= 0) close(set);
}

bool socket_set_add(Socket set, Socket s, uint64_t key) {
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: what a wake leaves is reported again
  ev.data.u64 = key;
  return epoll_ctl(set, EPOLL_CTL_ADD, s, &ev) == 0;
}

void socket_set_remove(Socket set, Socket s) {
  epoll_event ev{};  // older kernels want an event even for a removal
  epoll_ctl(set, EPOLL_CTL_DEL, s, &ev);
}

bool socket_set_pause(Socket set, Socket s, uint64_t key, bool paused) {
  epoll_event ev{};
  ev.events = paused ? 0u : static_cast<uint32_t>(EPOLLIN);
  // EPOLL_CTL_MOD replaces the stored data as well as the events, so the key must be given again
  // or later reports would carry 0.
  ev.data.u64 = key;
  return epoll_ctl(set, EPOLL_CTL_MOD, s, &ev) == 0;
}

int socket_set_ready(Socket set, uint64_t* keys, int n) {
  constexpr int kMost = 256;
  epoll_event evs[kMost];
  if (n > kMost) n = kMost;
  int got;
  do {
    // The zero timeout makes this a look without waiting. At most 256 keys come back per call, and
    // sockets beyond that stay ready for the next one.
    got = epoll_wait(set, evs, n, 0);
  } while (got < 0 && errno == EINTR);
  for (int i = 0; i < got; i++) keys[i] = evs[i].data.u64;
  return got;
}
#else
// Other POSIX systems: no set; each socket is watched by the poll loop on its own.
Socket open_socket_set() { return kNoSocket; }
void close_socket_set(Socket) {}
bool socket_set_add(Socket, Socket, uint64_t) {
  // Sets an error so that a caller reading last_error() does not see a stale one.
  errno = ENOSYS;
  return false;
}
void socket_set_remove(Socket, Socket) {}
bool socket_set_pause(Socket, Socket, uint64_t, bool) { return false; }
int socket_set_ready(Socket, uint64_t*, int) {
  errno = ENOSYS;
  return -1;
}
#endif

size_t system_entropy(unsigned char* buf, size_t n) {
  size_t got = 0;
#if defined(__linux__)
  while (got < n) {
    // getrandom may return fewer bytes than asked, so each pass continues after those already
    // filled. Any failure but EINTR ends the loop with a short count, which the caller must
    // compare with n.
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
    else if (r < 0 && errno == EINTR) continue;
    else break;
  }
#elif defined(__APPLE__)
  arc4random_buf(buf, n);
  got = n;
#else
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // If the open failed, the loop is skipped and 0 is returned.
  while (fd >= 0 && got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r > 0) got += static_cast<size_t>(r);
    else if (r < 0 && errno == EINTR) continue;
    else break;
  }
  if (fd >= 0) close(fd);
#endif
  return got;
}

Fork fork_for_connection() {
  // On success the call returns in both processes, with 0 in the child. Each holds its own copies
  // of the open descriptors, so a connection ends only when both have closed theirs or one shuts
  // it down.
  const pid_t pid = fork();
  if (pid < 0) {
    fputs("failed to fork!\n", stderr);
    perror("fork");
    return Fork::kFailed;
  }
  return pid == 0 ? Fork::kChild : Fork::kParent;
}

}  // namespace plat
}  // namespace vash
