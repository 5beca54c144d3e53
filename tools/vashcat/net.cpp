/*
 * Gives the commands their stop flag, clock and UDP socket. The signal handler only sets g_stop;
 * loops poll it through stop_requested(), so sockets and files are closed by ordinary code and not
 * in the handler.
 */
#include "net.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "any_addr.h"

namespace vashcat {

namespace {
// A type that a handler may write while the main code reads it.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

void install_stop_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: sleeps and polls return early
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a connection the peer has closed then returns EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }
void request_stop() { g_stop = 1; }

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int open_udp_port(int port, std::string* why) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("cannot open a UDP socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in a = vash::any_addr(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Kept before close(), which may overwrite errno.
    int err = errno;
    close(fd);
    if (err == EADDRINUSE)
      *why = "UDP port " + std::to_string(port) + " is busy: another program (a vashrx~?) holds it";
    else if (err == EACCES)
      *why = "UDP port " + std::to_string(port) + " needs privileges: " + std::strerror(err);
    else
      *why = "cannot bind UDP port " + std::to_string(port) + ": " + std::strerror(err);
    return -1;
  }
  return fd;
}

std::string dotted(const in_addr& a) {
  // The "?" stays if the conversion fails.
  char buf[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string dotted(const sockaddr_in& a) {
  // The port is held in network byte order, so it is swapped for printing.
  return dotted(a.sin_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace vashcat
