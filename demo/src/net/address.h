// "host:port" text as typed on the command line: split at the last ':' followed only by a decimal
// port number (0 to 65535); "[v6]:port" names an IPv6 host, given to the resolver without brackets.
#pragma once

#include <optional>
#include <string>

namespace quorlan::net {

struct HostPort {
  std::string host;
  std::string port;  // decimal digits, value at most 65535
};

// nullopt when there is no ':' or the text after the last one is not a port number.
std::optional<HostPort> split_host_port(const std::string& address);

}  // namespace quorlan::net
