// The receiving side's socket: an IPv4 datagram socket bound to the wildcard address.
#pragma once

namespace vash {

// A float message argument truncated toward zero; 0 for NaN or values beyond int.
int truncate_to_int(float f);

struct UdpListen {
  int fd = -1;                   // the bound socket, or -1
  bool created = false;          // socket() succeeded: the port is announced before binding
  bool reuse_failed = false;     // SO_REUSEADDR could not be set (the socket is used all the same)
  const char* failed = nullptr;  // "socket" or "bind" when fd is -1
  int err = 0;                   // the failed call's socket error
  int rcvbuf = 0;                // receive buffer the kernel granted, in bytes
};

// Receive buffer asked for: about a second of a 32-channel float stream at 48 kHz would be
// 6 MB; a megabyte rides out scheduling bursts of a loaded machine for hundreds of streams.
constexpr int kReceiveBuffer = 1 << 20;

// Binds `port` (1..65535: the messages refuse other numbers, port_number.h), with address
// reuse and a receive buffer of kReceiveBuffer bytes where the kernel allows it. The socket
// stays blocking: it is read only when poll has found it readable, or through
// plat::recv_datagram, which never waits.
UdpListen open_udp_listener(int port);

}  // namespace vash
