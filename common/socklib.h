// Blocking BSD-socket helpers for IPv4, exported unmangled by every plug-in.
#pragma once

#include <stdint.h>

#include "platform.h"

#define VASH_EXPORT VASH_API

extern "C" {

// Port of a service name or number for "tcp"/"udp", in network byte order; -1 if none.
VASH_EXPORT int atoport(const char* service, const char* proto);
// Dotted quad or host name; points at process-wide or resolver storage. Null on failure.
VASH_EXPORT struct in_addr* atoaddr(const char* address);
// SOCK_STREAM: connected socket; SOCK_DGRAM: socket bound to address/service. -1 on failure.
VASH_EXPORT int makeConnection(const char* service, int type, const char* netaddress);
VASH_EXPORT int ClientSocket(const char* netaddress, uint16_t port);
VASH_EXPORT int ServerSocket(uint16_t port, int backlog);
// Forks per accepted stream connection (only the child returns); datagram: bound socket.
// -1 with errno set when the socket, its bind or an accept fails (the process goes on).
// Windows has no fork: there the first connection accepted is returned, the listener closed.
VASH_EXPORT int getConnection(int socket_type, int port, int* listener, int backlog);
VASH_EXPORT int sockWrite(int sockfd, const char* buf, unsigned int count);
VASH_EXPORT int sockPuts(int sockfd, const char* str);
VASH_EXPORT int iread(int fd, char* buf, unsigned int count);
VASH_EXPORT int sockRead(int sockfd, char* buf, unsigned int count);
VASH_EXPORT int XXsockRead(int sockfd, char* buf, int count);
VASH_EXPORT int sockGets(int sockfd, char* str, unsigned int count);
VASH_EXPORT int getPeerInfo(int sock, char* hostname, char* addr, uint16_t* port);
VASH_EXPORT int getHostByName(char* buffer, const char* name);
}
