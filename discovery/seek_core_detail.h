// What the files of the discovery record's threads share (seek_core.cpp, seek_server.cpp,
// seek_search.cpp); not part of the record's interface.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

namespace vash {
namespace seek {
namespace detail {

inline sockaddr_in any_addr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return a;
}

}  // namespace detail
}  // namespace seek
}  // namespace vash
