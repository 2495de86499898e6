// The relay's listener: binds, accepts within the connection caps (in all and per source
// address), and answers request frames on each connection, each frame within its deadline once
// its first byte is in, the connection closed when idle for the timeout. Runs on one
// single-threaded runtime.
#pragma once

#include <functional>
#include <string>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/clock.h"
#include "quorlan/framing.h"
#include "quorlan/result.h"
#include "relay/relay_config.h"
#include "relay/relay_watch.h"
#include "relay/request.h"

namespace quorlan::relay {

// Answers one request frame: the journal service, or the Redis front.
using RequestHandler = std::function<boost::asio::awaitable<RelayReply>(const ChatFrame&)>;

Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& io, const std::string& address);

// Serves connections on `acceptor` until the listener fails; `watch` is null when watches are
// answered as unknown requests.
Status serve(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor, const RequestHandler& handle,
             const RelayLimits& limits, WatchFront* watch, const platform::Clock& clock);

}  // namespace quorlan::relay
