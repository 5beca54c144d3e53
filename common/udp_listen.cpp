#include "udp_listen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "any_addr.h"

namespace vash {

int truncate_to_int(float f) {
  if (!std::isfinite(f) || std::fabs(f) >= 2147483648.0f) return 0;
  return static_cast<int>(f);
}

UdpListen open_udp_listener(int port) {
  UdpListen r;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.failed = "socket";
    r.err = errno;
    return r;
  }
  r.created = true;
  int one = 1;
  r.reuse_failed = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0;
  // The kernel doubles what it is asked for (bookkeeping) and caps it at rmem_max unless the
  // caller may force it.
  int want = kReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0) r.rcvbuf = got / 2;
  sockaddr_in a = any_addr(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    r.failed = "bind";
    r.err = errno;
    close(fd);
    return r;
  }
  r.fd = fd;
  return r;
}

}  // namespace vash
