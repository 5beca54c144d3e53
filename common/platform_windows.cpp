// The platform layer on Windows: Winsock 2. Sockets are made non-inheritable, waits go
// through WSAPoll, and what POSIX does per call (MSG_DONTWAIT, MSG_TRUNC) is done with a
// look first.
#define _CRT_RAND_S  // rand_s, before anything includes <stdlib.h>
#include <stdlib.h>

#include "platform.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <mutex>
#include <vector>

namespace vash {
namespace plat {

namespace {

SOCKET handle(Socket s) { return static_cast<SOCKET>(s); }

Socket from_handle(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s); }

void no_inherit(SOCKET s) {
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// True when `s` has `events` now (a zero-time poll); otherwise the error says would-block.
bool ready_now(Socket s, short events) {
  PollFd p{s, events, 0};
  const int r = poll(&p, 1, 0);
  if (r < 0) return false;
  if (r == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return false;
  }
  return true;
}

}  // namespace

int poll(PollFd* fds, size_t n, int timeout_ms) {
  WSAPOLLFD small[8];
  std::vector<WSAPOLLFD> large;
  WSAPOLLFD* p = small;
  if (n > sizeof small / sizeof small[0]) {
    large.resize(n);
    p = large.data();
  }
  // WSAPoll takes sockets only: descriptors left out (negative) are not handed to it.
  ULONG k = 0;
  for (size_t i = 0; i < n; i++) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    p[k].fd = handle(fds[i].fd);
    p[k].events = fds[i].events;
    p[k].revents = 0;
    k++;
  }
  if (k == 0) {
    Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const int r = WSAPoll(p, k, timeout_ms);
  if (r <= 0) return r;
  k = 0;
  for (size_t i = 0; i < n; i++)
    if (fds[i].fd >= 0) fds[i].revents = p[k++].revents;
  return r;
}

void start_sockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

void ignore_broken_pipes() {}  // Windows has no SIGPIPE: a broken stream fails the send

Socket open_socket(int family, int type, int protocol, bool inherit) {
  start_sockets();
  const SOCKET s = socket(family, type, protocol);
  if (!inherit) no_inherit(s);
  return from_handle(s);
}

Socket accept_socket(Socket listener, sockaddr* peer, socklen_t* len, bool inherit) {
  const SOCKET s = accept(handle(listener), peer, len);
  if (!inherit) no_inherit(s);
  // Winsock hands a non-blocking listener's mode on to the connection; POSIX does not.
  if (s != INVALID_SOCKET) {
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
  }
  return from_handle(s);
}

int close_socket(Socket s) { return closesocket(handle(s)); }

void shutdown_socket(Socket s) { shutdown(handle(s), SD_BOTH); }

bool set_nonblocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(handle(s), FIONBIO, &mode) == 0;
}

int set_option(Socket s, int level, int name, const void* value, socklen_t len) {
  return setsockopt(handle(s), level, name, static_cast<const char*>(value), len);
}

int get_option(Socket s, int level, int name, void* value, socklen_t* len) {
  return getsockopt(handle(s), level, name, static_cast<char*>(value), len);
}

void ask_receive_buffer(Socket s, int bytes) { set_option(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

bool raise_send_priority(Socket, int) { return true; }  // no such option

ssize_t send_packet(Socket s, const void* buf, size_t len) {
  return send(handle(s), static_cast<const char*>(buf), static_cast<int>(len), 0);
}

// Winsock has no per-call non-blocking flag: the call is made once the socket is ready. A
// stream send may then still wait for room for all of `len`, which for the short lines sent
// this way is at once.
ssize_t send_now(Socket s, const void* buf, size_t len) {
  if (!ready_now(s, POLLOUT)) return -1;
  return send_packet(s, buf, len);
}

ssize_t recv_now(Socket s, void* buf, size_t len, bool peek) {
  if (!ready_now(s, POLLIN)) return -1;
  return recv(handle(s), static_cast<char*>(buf), static_cast<int>(len), peek ? MSG_PEEK : 0);
}

// A datagram longer than the buffer fails with WSAEMSGSIZE and loses its length: it is read
// into room for any datagram and the part asked for is copied out.
ssize_t recv_datagram(Socket s, void* buf, size_t len) {
  static thread_local char room[65536];
  if (!ready_now(s, POLLIN)) return -1;
  const int whole = recv(handle(s), room, sizeof room, 0);
  if (whole < 0) return whole;
  memcpy(buf, room, static_cast<size_t>(whole) < len ? static_cast<size_t>(whole) : len);
  return whole;
}

int recv_datagrams(Socket s, unsigned char* const* places, const size_t* sizes, size_t* lens, int n) {
  return recv_datagrams_in_turn(s, places, sizes, lens, n);
}

ssize_t read_socket(Socket s, void* buf, size_t len) {
  return recv(handle(s), static_cast<char*>(buf), static_cast<int>(len), 0);
}

ssize_t write_socket(Socket s, const void* buf, size_t len) { return send_packet(s, buf, len); }

int last_error() { return WSAGetLastError(); }
void set_last_error(int err) { WSASetLastError(err); }
bool interrupted(int err) { return err == WSAEINTR; }
bool would_block(int err) { return err == WSAEWOULDBLOCK; }
bool connect_pending(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
bool connection_reset(int err) { return err == WSAECONNRESET; }
bool connection_refused(int err) { return err == WSAECONNREFUSED || err == WSAECONNRESET; }
const int kTimedOut = WSAETIMEDOUT;
const int kNotASocket = WSAENOTSOCK;

const char* error_text(int err, char* buf, size_t len) {
  if (len == 0) return "";
  buf[0] = '\0';
  if (err < WSABASEERR) {
    // A C library error (errno), not a socket's.
    snprintf(buf, len, "%s", strerror(err));
    return buf;
  }
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
                           static_cast<DWORD>(len), nullptr);
  // The system's text ends in ".\r\n": one line, as the POSIX texts are.
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.'))
    buf[--n] = '\0';
  if (n == 0) snprintf(buf, len, "Unknown error %d", err);
  return buf;
}

void print_error(const char* label) {
  char buf[128];
  const int err = WSAGetLastError();
  fprintf(stderr, "%s: %s\n", label, error_text(err, buf, sizeof buf));
}

// A connected pair of loopback TCP sockets: Pd's poll loop and WSAPoll take only sockets.
bool open_wakeup(Wakeup& w) {
  start_sockets();
  Socket lst = open_socket(AF_INET, SOCK_STREAM, 0);
  if (lst < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t alen = sizeof a;
  Socket wr = kNoSocket, rd = kNoSocket;
  bool ok = bind(handle(lst), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(handle(lst), reinterpret_cast<sockaddr*>(&a), &alen) == 0 &&
            listen(handle(lst), 1) == 0;
  if (ok) {
    wr = open_socket(AF_INET, SOCK_STREAM, 0);
    ok = wr >= 0 && connect(handle(wr), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (ok) {
    // Only the own connection is taken: its peer is the writer's address.
    sockaddr_in mine{}, peer{};
    socklen_t ml = sizeof mine, pl = sizeof peer;
    rd = accept_socket(lst, reinterpret_cast<sockaddr*>(&peer), &pl);
    ok = rd >= 0 && getsockname(handle(wr), reinterpret_cast<sockaddr*>(&mine), &ml) == 0 &&
         mine.sin_port == peer.sin_port && mine.sin_addr.s_addr == peer.sin_addr.s_addr;
  }
  close_socket(lst);
  if (ok) {
    int one = 1;
    set_option(wr, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok = set_nonblocking(rd, true) && set_nonblocking(wr, true);
  }
  if (!ok) {
    if (rd >= 0) close_socket(rd);
    if (wr >= 0) close_socket(wr);
    return false;
  }
  w.rd = rd;
  w.wr = wr;
  w.counter = false;
  return true;
}

bool open_latch(Wakeup& w) { return open_wakeup(w); }

void close_wakeup(Wakeup& w) {
  if (w.rd >= 0) close_socket(w.rd);
  if (w.wr >= 0 && w.wr != w.rd) close_socket(w.wr);
  w.rd = w.wr = kNoSocket;
}

void wake(const Wakeup& w) {
  if (w.wr < 0) return;
  char b = 1;
  send(handle(w.wr), &b, 1, 0);  // WSAEWOULDBLOCK: a wake-up is already pending
}

void drain(const Wakeup& w) {
  if (w.rd < 0) return;
  char buf[64];
  while (recv(handle(w.rd), buf, sizeof buf, 0) > 0) {
  }
}

void* host_function(const char* name) {
  for (const char* module : {"pd.dll", static_cast<const char*>(nullptr)}) {
    HMODULE m = GetModuleHandleA(module);
    if (!m) continue;
    if (FARPROC f = GetProcAddress(m, name)) return reinterpret_cast<void*>(f);
  }
  return nullptr;
}

// Pd for Windows is built with winsock's own FD_SETSIZE, which counts sockets: its select
// watches the first 64 of its list and leaves out the rest. One of them is Pd's GUI socket.
const int kHostPollLimit = 64;

bool fits_host_poll(Socket s, int entries) { return s >= 0 && entries + 1 < kHostPollLimit; }

// Winsock has no set that is itself a socket: each receiver's socket goes to the poll loop.
Socket open_socket_set() { return kNoSocket; }
void close_socket_set(Socket) {}
bool socket_set_add(Socket, Socket, uint64_t) {
  WSASetLastError(WSAEOPNOTSUPP);
  return false;
}
void socket_set_remove(Socket, Socket) {}
bool socket_set_pause(Socket, Socket, uint64_t, bool) { return false; }
int socket_set_ready(Socket, uint64_t*, int) {
  WSASetLastError(WSAEOPNOTSUPP);
  return -1;
}

size_t system_entropy(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    unsigned int r;
    if (rand_s(&r) != 0) break;
    for (int k = 0; k < 4 && got < n; k++, r >>= 8) buf[got++] = static_cast<unsigned char>(r);
  }
  return got;
}

// No processes to hand a connection to: the one accepted is served by this process.
Fork fork_for_connection() { return Fork::kChild; }

}  // namespace plat
}  // namespace vash
