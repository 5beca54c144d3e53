// What differs between the systems vash runs on, in one place.
//
// Every other file of vash is written against this header: it brings in the system's socket
// headers and gives the few calls whose spelling or meaning differs between Linux, other
// POSIX systems (macOS) and Windows. The implementation is platform_posix.cpp (Linux and
// other POSIX; Linux-only calls such as pipe2, eventfd, getrandom, SOCK_CLOEXEC and
// MSG_NOSIGNAL stay there, with plain-POSIX fallbacks) or platform_windows.cpp (Winsock);
// the build picks one. No other file tests for a system.
//
// A socket is an int everywhere, as Pd's own poll loop takes it (sys_addpollfn). Windows'
// socket handles fit one; its INVALID_SOCKET arrives here as kNoSocket. Errors are the
// system's socket error numbers: errno on POSIX, WSAGetLastError() on Windows.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#define VASH_API __declspec(dllexport)
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#define VASH_API __attribute__((visibility("default")))
#endif

namespace vash {
namespace plat {

using Socket = int;
constexpr Socket kNoSocket = -1;

// One descriptor for poll(): fd, events (POLLIN/POLLOUT), revents.
#if defined(_WIN32)
struct PollFd {
  Socket fd;
  short events;
  short revents;
};
#else
using PollFd = ::pollfd;
#endif

// poll(2) (WSAPoll on Windows) over `n` descriptors; a negative fd is left out. -1 with the
// error set on failure.
int poll(PollFd* fds, size_t n, int timeout_ms);

// ---- the process ----

// Starts the socket library where it needs starting (Windows: WSAStartup, once per plug-in;
// it stays up for the life of the process). Safe to call again and from any thread.
void start_sockets();
// A write to a peer that has gone must fail with an error, not end Pd (SIGPIPE on POSIX).
void ignore_broken_pipes();

// ---- sockets ----

// socket(2), not inherited by child processes unless `inherit` is asked for.
Socket open_socket(int family, int type, int protocol, bool inherit = false);
// accept(2), the connection not inherited unless `inherit` is asked for.
Socket accept_socket(Socket listener, sockaddr* peer, socklen_t* len, bool inherit = false);
int close_socket(Socket s);
// Ends both directions of a connection, waking a read or write blocked on it.
void shutdown_socket(Socket s);
bool set_nonblocking(Socket s, bool on);
int set_option(Socket s, int level, int name, const void* value, socklen_t len);
int get_option(Socket s, int level, int name, void* value, socklen_t* len);
// Asks for `bytes` of receive buffer, beyond the system's cap where the caller may.
void ask_receive_buffer(Socket s, int bytes);
// Gives the socket's datagrams a higher priority on the way out where the system has one
// (Linux SO_PRIORITY); false only when the system has it and refused. Systems without it
// have nothing to refuse.
bool raise_send_priority(Socket s, int priority);

// A send on a connected socket that never raises SIGPIPE; it may block.
ssize_t send_packet(Socket s, const void* buf, size_t len);
// Sends what fits now without blocking (-1 with would_block() when nothing fits).
ssize_t send_now(Socket s, const void* buf, size_t len);
// Receives (or, with `peek`, looks at) what is there now without blocking.
ssize_t recv_now(Socket s, void* buf, size_t len, bool peek = false);
// Receives one datagram without blocking, at most `len` bytes of it, and returns its whole
// length (longer than `len` when it did not fit), or -1 with the error set.
ssize_t recv_datagram(Socket s, void* buf, size_t len);
// Receives up to `n` datagrams without blocking: datagram i lands in places[i] (at most
// sizes[i] bytes of it) and its whole length in lens[i]. Returns how many it took (1..n), or
// -1 with the error set (would_block() when none was there). Linux: one recvmmsg; elsewhere
// recv_datagram in turn.
int recv_datagrams(Socket s, unsigned char* const* places, const size_t* sizes, size_t* lens, int n);
// recv_datagrams where the system reads one datagram a call.
inline int recv_datagrams_in_turn(Socket s, unsigned char* const* places, const size_t* sizes,
                                  size_t* lens, int n) {
  int got = 0;
  for (; got < n; got++) {
    const ssize_t r = recv_datagram(s, places[got], sizes[got]);
    if (r < 0) return got ? got : -1;  // the error stays for the next wake when some came
    lens[got] = static_cast<size_t>(r);
  }
  return got;
}
// read(2) and write(2) on a socket (recv and send where sockets are no files).
ssize_t read_socket(Socket s, void* buf, size_t len);
ssize_t write_socket(Socket s, const void* buf, size_t len);

// ---- socket errors ----

int last_error();
void set_last_error(int err);
bool interrupted(int err);        // EINTR: try again
bool would_block(int err);        // EAGAIN / EWOULDBLOCK
bool connect_pending(int err);    // a non-blocking connect goes on (EINPROGRESS)
bool connection_reset(int err);   // ECONNRESET
// ECONNREFUSED: a datagram the far end refused (nothing listens on its port)
bool connection_refused(int err);
extern const int kTimedOut;       // ETIMEDOUT
extern const int kNotASocket;     // EBADF
// The system's text for `err` ("Connection refused"); it may or may not live in `buf`.
const char* error_text(int err, char* buf, size_t len);
// perror(3) for the last socket error: "<label>: <text>" on stderr.
void print_error(const char* label);

// ---- waking a poll loop from another thread ----

// A descriptor that a poll loop (Pd's, or a worker's poll) watches for POLLIN, and the end
// that makes it readable. Linux: a pipe, or an eventfd for a latch; other POSIX: a pipe;
// Windows, whose poll takes only sockets: a connected loopback socket pair.
struct Wakeup {
  Socket rd = kNoSocket;
  Socket wr = kNoSocket;
  bool counter = false;  // rd and wr are one eventfd
};
// A wake-up whose bytes are drained after each wake (Pd's hand-over).
bool open_wakeup(Wakeup& w);
// A wake-up that is set once and stays readable (a stop); never drained.
bool open_latch(Wakeup& w);
void close_wakeup(Wakeup& w);
// Never blocks: a full channel already has a wake-up pending.
void wake(const Wakeup& w);
// Reads every pending wake-up byte.
void drain(const Wakeup& w);

// ---- the host program ----

// A function of the program that loaded the plug-in (Pd), looked up by name at run time: for
// the functions only later versions of the host have, so that one build serves the older
// ones too. nullptr when the host has none of that name. POSIX: dlsym over the program and
// what it loaded; Windows: pd.dll, where Pd keeps its API, then the program itself.
void* host_function(const char* name);

// ---- Pd's poll loop ----

// Pd watches the descriptors handed to it (sys_addpollfn) with select(), whose set has room
// for kHostPollLimit of them. On POSIX the set is indexed by the descriptor's value: one at
// kHostPollLimit or above would have select write past the set's end and end Pd (Pd asks
// select for one descriptor more than its highest + 1, so the limit is FD_SETSIZE - 1). On
// Windows the set counts sockets, whatever their values: Pd leaves out, never watched, each
// socket past the first FD_SETSIZE (64) of its list, and its own GUI socket is one of them.
extern const int kHostPollLimit;
// Whether `s` fits Pd's poll loop while `entries` other descriptors of this plug-in are in it.
bool fits_host_poll(Socket s, int entries);

// ---- many sockets behind one descriptor ----

// A set of sockets that is itself one descriptor, readable while any socket in it is, so that
// Pd's poll loop watches one descriptor for all of them (Linux: epoll, level-triggered).
// Sockets in the set need not fit Pd's poll loop; only the set's own descriptor must.
// kNoSocket where the system has no such set: each socket then goes to the poll loop itself.
Socket open_socket_set();
void close_socket_set(Socket set);
// Adds `s`, to be reported with `key`; false with the error set.
bool socket_set_add(Socket set, Socket s, uint64_t key);
// Takes `s` out (before it is closed).
void socket_set_remove(Socket set, Socket s);
// Keeps `s` in the set but not reported while `paused`, until it is resumed.
bool socket_set_pause(Socket set, Socket s, uint64_t key, bool paused);
// The keys of up to `n` sockets that are readable now, without waiting: how many, or -1 with
// the error set. A socket that stays readable is reported again by the next call, after the
// others that were waiting (the set takes them in turn).
int socket_set_ready(Socket set, uint64_t* keys, int n);

// ---- the rest ----

// Fills `buf` from the system's entropy; returns how many bytes it filled (n unless the
// system has none to give).
size_t system_entropy(unsigned char* buf, size_t n);

// For a server that hands each connection to a new process. kChild: this process serves the
// connection (on Windows, which has no fork, always: the one connection is served here);
// kParent: a child serves it; kFailed: no child could be made (the error is on stderr).
enum class Fork { kChild, kParent, kFailed };
Fork fork_for_connection();

}  // namespace plat
}  // namespace vash
