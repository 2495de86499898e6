// Where this app waits for its contacts' live chats, and the address it tells them: the one
// place that decides which listener the "Available for live chat" switch opens and what goes into
// the directory record. The direct transport listens on the interface that reaches the relay and
// publishes that "ip:port"; another transport (an onion service, say) fits the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quorlan/directory.h"
#include "quorlan/result.h"

namespace quorlan::net {

struct LiveEndpoint {
  boost::asio::ip::tcp::acceptor acceptor;  // accepting contacts' connections
  std::uint16_t port = 0;                   // the port kept for next time
  std::vector<DirectoryAddress> addresses;  // what the directory record lists
  std::string shown;                        // what the settings show, e.g. "192.168.1.20:40123"
};

class LiveTransport {
 public:
  virtual ~LiveTransport() = default;
  // Opens the listener on `executor`, on `port` when it is free (0: any port), for contacts who
  // meet at the relay `relay` ("host:port").
  virtual boost::asio::awaitable<Result<LiveEndpoint>> open(boost::asio::any_io_executor executor, std::uint16_t port,
                                                            std::string relay) = 0;
};

// Listens on `ip`:`port`, or on any port when that one is taken (0: any port). Error:
// "cannot listen on <ip>:<port>: <reason>".
Result<boost::asio::ip::tcp::acceptor> listen_on_kept_port(boost::asio::any_io_executor executor,
                                                           const boost::asio::ip::address& ip, std::uint16_t port);

// Direct TCP. Errors: "cannot find the network that reaches the relay <relay>: <reason>",
// "cannot listen on <ip>:<port>: <reason>".
std::unique_ptr<LiveTransport> direct_live_transport();

}  // namespace quorlan::net
