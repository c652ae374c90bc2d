#include <arpa/inet.h>
#include <netinet/in.h>

#include "internal/tlsutil/tlsutil.h"

namespace kiv::tlsutil {
namespace {

// The host part of "host:port" or "[host]:port"; false when the text has no port.
bool SplitHost(std::string_view address, std::string& host) {
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') {
      return false;
    }
    std::string_view port = address.substr(end + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return false;
    host = address.substr(1, end - 1);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.find_first_of("[]:") != std::string_view::npos) return false;
  if (address.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  host = h;
  return true;
}

}  // namespace

bool IsLoopback(std::string_view address) {
  std::string host;
  if (!SplitHost(address, host) || host.empty()) return false;
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace kiv::tlsutil
