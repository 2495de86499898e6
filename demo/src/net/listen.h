// Binding a TCP listener: one address, or the first of several resolved addresses that works.
// Each attempt closes the acceptor first, opens it for the address's protocol, allows the
// address to be reused (a listener restarted at once finds its port free), binds and listens.
// The callers word their own errors from the error code returned. Prints nothing.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorlan::net {

// Listens on `endpoint`; the error of the step that failed, if one did.
boost::system::error_code listen_at(boost::asio::ip::tcp::acceptor& acceptor,
                                    const boost::asio::ip::tcp::endpoint& endpoint);

// Listens on the first of `endpoints` that works; the last failure otherwise ("host not found"
// when there is none to try).
boost::system::error_code listen_at_first(boost::asio::ip::tcp::acceptor& acceptor,
                                          const boost::asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace quorlan::net
