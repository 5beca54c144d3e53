// Blocking BSD-socket helpers for IPv4.
//
// Plain C-style code: no locks, diagnostics on stderr. atoaddr, getPeerInfo and
// getHostByName use process-wide storage (our address variable and the resolver's static
// result), so they must not be used from two threads at once. Sockets are made inheritable,
// as a forking server needs them.
#include "socklib.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "any_addr.h"
#include "platform.h"

namespace {

// Result of the last numeric conversion in atoaddr, network byte order.
struct in_addr g_numeric_addr;

// An IPv4 socket address, everything else zeroed; port already in network order.
struct sockaddr_in make_sockaddr(uint16_t port_net, struct in_addr addr) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port_net;
  sa.sin_addr = addr;
  return sa;
}

void close_if_open(int fd) {
  if (fd >= 0) vash::plat::close_socket(fd);
}

// getConnection's way out on failure: closes the socket, clears the listener place, and
// returns -1 with errno set to `err`.
int fail_with(int err, int sock, int* listener) {
  close_if_open(sock);
  if (listener != nullptr) *listener = -1;
  vash::plat::set_last_error(err);
  return -1;
}

}  // namespace

extern "C" {

int atoport(const char* service, const char* proto) {
  vash::plat::start_sockets();
  if (struct servent* serv = getservbyname(service, proto)) return serv->s_port;
  char* end = nullptr;
  errno = 0;
  long value = strtol(service, &end, 0);
  if (*end != '\0' || errno == ERANGE || value < 1 || value > 65535) return -1;
  return static_cast<int>(htons(static_cast<uint16_t>(value)));
}

struct in_addr* atoaddr(const char* address) {
  vash::plat::start_sockets();
  g_numeric_addr.s_addr = inet_addr(address);
  if (g_numeric_addr.s_addr != INADDR_NONE) return &g_numeric_addr;
  struct hostent* host = gethostbyname(address);
  if (host == nullptr || host->h_addr_list[0] == nullptr) return nullptr;
  return reinterpret_cast<struct in_addr*>(host->h_addr_list[0]);
}

int makeConnection(const char* service, int type, const char* netaddress) {
  int port = -1;
  if (type == SOCK_STREAM)
    port = atoport(service, "tcp");
  else if (type == SOCK_DGRAM)
    port = atoport(service, "udp");
  if (port == -1) {
    fputs("makeConnection: Invalid socket type\n", stderr);
    return -1;
  }
  struct in_addr* addr = atoaddr(netaddress);
  if (addr == nullptr) {
    fputs("makeConnection: Invalid network address\n", stderr);
    return -1;
  }
  struct sockaddr_in sa = make_sockaddr(static_cast<uint16_t>(port), *addr);
  // A failed socket() shows up as a failed connect or bind (EBADF).
  int sock = vash::plat::open_socket(AF_INET, type, 0, true);
  if (type == SOCK_STREAM) {
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) < 0) {
      vash::plat::print_error("connect");
      close_if_open(sock);
      return -1;
    }
  } else {
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) < 0) {
      vash::plat::print_error("bind");
      close_if_open(sock);
      return -1;
    }
  }
  return sock;
}

int ClientSocket(const char* netaddress, uint16_t port) {
  struct in_addr* addr = atoaddr(netaddress);
  if (addr == nullptr) {
    fputs("ClientSocket(): Invalid network address\n", stderr);
    return -1;
  }
  struct sockaddr_in sa = make_sockaddr(htons(port), *addr);
  int sock = vash::plat::open_socket(AF_INET, SOCK_STREAM, 0, true);
  if (connect(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) < 0) {
    vash::plat::print_error("connect");
    fputs("connect() failed!\n", stderr);
    close_if_open(sock);
    return -1;
  }
  return sock;
}

int ServerSocket(uint16_t port, int backlog) {
  int listener = -1;
  return getConnection(SOCK_STREAM, htons(port), &listener, backlog);
}

// Failures are reported on stderr and returned as -1 with errno set, the socket closed and the
// listener place set to -1: a plug-in never ends its host.
int getConnection(int socket_type, int port, int* listener, int backlog) {
  int sock = vash::plat::open_socket(AF_INET, socket_type, 0, true);
  if (sock < 0) {
    int err = vash::plat::last_error();
    fputs("Unable to open socket!\n", stderr);
    vash::plat::set_last_error(err);
    vash::plat::print_error("socket");
    return fail_with(err, -1, listener);
  }
  if (listener != nullptr) *listener = sock;

  int on = 1;
  (void)vash::plat::set_option(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  struct sockaddr_in sa = vash::any_addr(ntohs(static_cast<uint16_t>(port)));
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) < 0) {
    int err = vash::plat::last_error();
    fputs("Unable to bind to socket\n", stderr);
    fputs("Probably the port is already in use!\n", stderr);
    fputs("Or you do not have permission to bind!\n", stderr);
    return fail_with(err, sock, listener);
  }
  if (socket_type != SOCK_STREAM) return sock;

  // Forking accept loop: each connection is served by a child, which is the only one to
  // return. The parent returns only when accepting fails, and never reaps its children.
  // Where there are no processes to fork (Windows), the first connection accepted is
  // returned to the caller, the listener closed, as the child would have it.
  (void)listen(sock, backlog);
  for (;;) {
    int conn = vash::plat::accept_socket(sock, nullptr, nullptr, true);
    if (conn < 0) {
      if (vash::plat::interrupted(vash::plat::last_error())) continue;
      int err = vash::plat::last_error();
      fputs("unable to accept!\n", stderr);
      vash::plat::set_last_error(err);
      vash::plat::print_error("accept");
      return fail_with(err, sock, listener);
    }
    const vash::plat::Fork f = vash::plat::fork_for_connection();
    if (f != vash::plat::Fork::kChild) {
      vash::plat::close_socket(conn);
      continue;
    }
    vash::plat::close_socket(sock);
    if (listener != nullptr) *listener = -1;
    return conn;
  }
}

int sockWrite(int sockfd, const char* buf, unsigned int count) {
  if (count == 0) return 0;
  unsigned int done = 0;
  while (done < count) {
    ssize_t n = vash::plat::write_socket(sockfd, buf + done, count - done);
    if (n < 0) {
      if (vash::plat::interrupted(vash::plat::last_error())) continue;
      return static_cast<int>(n);
    }
    if (n == 0) return 0;
    done += static_cast<unsigned int>(n);
  }
  return static_cast<int>(count);
}

int sockPuts(int sockfd, const char* str) {
  return sockWrite(sockfd, str, static_cast<unsigned int>(strlen(str)));
}

int iread(int fd, char* buf, unsigned int count) {
  ssize_t n;
  do {
    n = vash::plat::read_socket(fd, buf, count);
  } while (n < 0 && vash::plat::interrupted(vash::plat::last_error()));
  return static_cast<int>(n);
}

int sockRead(int sockfd, char* buf, unsigned int count) {
  unsigned int got = 0;
  while (got < count) {
    int n = iread(sockfd, buf + got, count - got);
    if (n < 0) return vash::plat::connection_reset(vash::plat::last_error()) ? -3 : -1;
    if (n == 0) break;
    got += static_cast<unsigned int>(n);
  }
  return static_cast<int>(got);
}

int XXsockRead(int sockfd, char* buf, int count) {
  int got = 0;
  while (got < count) {
    ssize_t n = vash::plat::read_socket(sockfd, buf + got, static_cast<size_t>(count - got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

int sockGets(int sockfd, char* str, unsigned int count) {
  unsigned int stored = 0;
  for (;;) {
    char c;
    if (vash::plat::read_socket(sockfd, &c, 1) <= 0) return -1;  // the buffer stays unterminated
    if (c == '\n') break;
    if (c == '\r') continue;
    if (stored < count) str[stored++] = c;  // past count: read and discard to the newline
  }
  if (count != 0) str[stored] = '\0';
  return static_cast<int>(stored);
}

int getPeerInfo(int sock, char* hostname, char* addr, uint16_t* port) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&sa), &len) < 0) return -1;
  strcpy(addr, inet_ntoa(sa.sin_addr));
  *port = ntohs(sa.sin_port);
  // The address as bytes: POSIX takes a const void*, Winsock a const char*.
  struct hostent* host =
      gethostbyaddr(reinterpret_cast<const char*>(&sa.sin_addr), sizeof sa.sin_addr, AF_INET);
  if (host == nullptr) return -1;
  strcpy(hostname, host->h_name);
  return 0;
}

int getHostByName(char* buffer, const char* name) {
  vash::plat::start_sockets();
  buffer[0] = '\0';
  struct hostent* host = gethostbyname(name);
  if (host == nullptr) return -1;
  strcpy(buffer, host->h_name);
  return 0;
}

}  // extern "C"
