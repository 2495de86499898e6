#include "net/address.h"

namespace quorlan::net {

std::optional<HostPort> split_host_port(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return std::nullopt;
  unsigned long value = 0;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    if (address[i] < '0' || address[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(address[i] - '0');
    // The resolver would take a larger number modulo 65536 and quietly use another port.
    if (value > 65535) return std::nullopt;
  }
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  return hp;
}

}  // namespace quorlan::net
