#pragma once
// Which local program is at the other end of a TCP connection to this server. Every program on
// this machine connects from a loopback address, so the address alone says nothing about who
// connected; on Linux the kernel's socket tables in /proc name the socket, and a process's open
// descriptors show whether it holds that socket.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace support {

// True when process `pid` holds the client end of the TCP connection that reaches our
// `local_port` from `peer_ip`:`peer_port` (the peer as the server saw it). False when it does
// not, when the connection is not found, and wherever /proc cannot tell (other systems).
bool process_holds_tcp_client(pid_t pid, const std::string& peer_ip, uint16_t peer_port,
                              uint16_t local_port);

} // namespace support
