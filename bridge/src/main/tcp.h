// The TCP step towards the target.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "bridge/src/main/fd.h"

namespace bridge {

inline constexpr std::chrono::seconds kTcpTimeout{15};

// Connects to host:port (a DNS name or an address literal) within 15 s,
// resolution included, trying the resolved addresses in order. Throws a
// Network BridgeError: "cible injoignable (host:port) : " followed by the
// cause in French ("délai dépassé", "connexion refusée", …).
Fd connect_tcp(const std::string& host, uint16_t port);

// The bytes sent so far on a TCP socket, as the kernel counts them.
uint64_t tcp_bytes_sent(int socket);

}  // namespace bridge
