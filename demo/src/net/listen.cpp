/*
 * Opens, binds and starts a TCP listener on an acceptor the caller owns, and returns error codes
 * without throwing.
 */
#include "net/listen.h"

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

namespace quorlan::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::system::error_code listen_at(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec, ignored;
  acceptor.close(ignored);
  if (acceptor.open(endpoint.protocol(), ec); ec) return ec;
  // A failure to set this option is ignored, since the bind that follows decides whether the
  // address can be used.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  if (acceptor.bind(endpoint, ec); ec) return ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

boost::system::error_code listen_at_first(tcp::acceptor& acceptor, const tcp::resolver::results_type& endpoints) {
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    ec = listen_at(acceptor, entry.endpoint());
    if (!ec) break;
  }
  return ec;
}

}  // namespace quorlan::net
