#include "udp_listen.h"

#include <cmath>

#include "any_addr.h"
#include "platform.h"

namespace vash {

int truncate_to_int(float f) {
  if (!std::isfinite(f) || std::fabs(f) >= 2147483648.0f) return 0;
  return static_cast<int>(f);
}

UdpListen open_udp_listener(int port) {
  UdpListen r;
  const int fd = plat::open_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    r.failed = "socket";
    r.err = plat::last_error();
    return r;
  }
  r.created = true;
  int one = 1;
  r.reuse_failed = plat::set_option(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0;
  // Linux doubles what it is asked for (bookkeeping) and caps it at rmem_max unless the
  // caller may force it.
  plat::ask_receive_buffer(fd, kReceiveBuffer);
  int got = 0;
  socklen_t len = sizeof got;
  if (plat::get_option(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0) r.rcvbuf = got / 2;
  sockaddr_in a = any_addr(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    r.failed = "bind";
    r.err = plat::last_error();
    plat::close_socket(fd);
    return r;
  }
  r.fd = fd;
  return r;
}

}  // namespace vash
