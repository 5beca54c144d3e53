// What the commands share: the stop request from Ctrl-C, the monotonic clock, and sockets
// opened with errors a user can act on.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace vashcat {

// Ctrl-C (SIGINT) and SIGTERM ask the running command to end; blocking calls return EINTR.
void install_stop_handlers();
bool stop_requested();
void request_stop();  // for tests and internal ends

int64_t monotonic_ns();

// An IPv4 UDP socket bound to every local address at `port`, without address reuse, so that
// a port another program holds is reported instead of shared. -1 with `why` filled in.
int open_udp_port(int port, std::string* why);

std::string dotted(const in_addr& a);
std::string dotted(const sockaddr_in& a);  // "address:port"

}  // namespace vashcat
