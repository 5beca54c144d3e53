// The IPv4 address "all local addresses" at a port, as bind() and the group joins take it.
#pragma once

#include <stdint.h>

#include "platform.h"

namespace vash {

// `port` in host byte order.
inline sockaddr_in any_addr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return a;
}

}  // namespace vash
