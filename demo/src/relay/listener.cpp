#include "relay/listener.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/address.h"
#include "net/frame_io.h"
#include "net/listen.h"
#include "platform/console.h"
#include "relay/deadline.h"

namespace quorlan::relay {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Source = WatchBoard::Source;

constexpr auto kAcceptPause = 100ms;

// Writes a reply frame: its header and the payload go out as two pieces, so a large blob list is
// not copied once more into a frame buffer. Replies never exceed one frame.
asio::awaitable<Status> write_reply(tcp::socket& socket, const RelayReply& reply) {
  const auto len = static_cast<std::uint32_t>(reply.payload.size());
  const std::array<std::uint8_t, kFrameHeaderSize> header{kWireVersion,
                                                          reply.kind,
                                                          static_cast<std::uint8_t>(len >> 24),
                                                          static_cast<std::uint8_t>(len >> 16),
                                                          static_cast<std::uint8_t>(len >> 8),
                                                          static_cast<std::uint8_t>(len)};
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(header), asio::buffer(reply.payload)};
  auto [ec, n] = co_await asio::async_write(socket, pieces, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(net::io_error(ec));
  co_return Status{};
}

// Reads request frames off one connection. It waits until the socket is readable, then takes
// what has arrived with one receive into a buffer shared by the event loop's connections: a
// small request costs one wake-up and one system call. Bytes of a following request that came
// along are kept for it; a payload that has not fully arrived is read into its own buffer, which
// grows as its bytes arrive (at most doubling), so a peer that announces a large frame and sends
// little makes the relay hold little.
class RequestReader {
 public:
  explicit RequestReader(tcp::socket& socket) : socket_(socket) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // receive() reads only what has arrived
  }

  // Once the first byte of a frame is in, the whole frame must arrive within `frame_time`:
  // `deadline` is brought forward to then, and bytes trickling in do not move it. A frame that is
  // in whole already (the usual small request) leaves the deadline, and its timer, alone.
  asio::awaitable<Result<ChatFrame>> next(Deadline& deadline, std::chrono::steady_clock::duration frame_time) {
    if (kept_.empty()) {
      if (auto st = co_await receive(); !st) co_return fail(st.error());
    }
    if (!whole_frame_kept()) deadline.pull_in(std::chrono::steady_clock::now() + frame_time);
    while (kept_.size() < kFrameHeaderSize) {
      if (auto st = co_await receive(); !st) co_return fail(st.error());
    }
    auto h = parse_frame_header(ByteView(kept_.data(), kFrameHeaderSize));
    if (!h) co_return fail(h.error());
    ChatFrame frame;
    frame.kind = h->kind;
    const std::size_t here = std::min<std::size_t>(h->length, kept_.size() - kFrameHeaderSize);
    const auto first = kept_.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize);
    frame.payload.assign(first, first + static_cast<std::ptrdiff_t>(here));
    kept_.erase(kept_.begin(), first + static_cast<std::ptrdiff_t>(here));
    if (kept_.empty() && kept_.capacity() > kScratch) Bytes().swap(kept_);
    if (auto st = co_await net::read_payload_rest(socket_, frame.payload, h->length); !st) co_return fail(st.error());
    co_return frame;
  }

 private:
  static constexpr std::size_t kScratch = 16384;

  bool whole_frame_kept() const {
    if (kept_.size() < kFrameHeaderSize) return false;
    auto h = parse_frame_header(ByteView(kept_.data(), kFrameHeaderSize));
    return h && kept_.size() - kFrameHeaderSize >= h->length;
  }

  // Appends what the socket has to `kept_`, waiting until it has something.
  asio::awaitable<Status> receive() {
    static thread_local std::array<std::uint8_t, kScratch> scratch;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
      if (!ec) {
        kept_.insert(kept_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
        co_return Status{};
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return fail(net::io_error(ec));
      auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return fail(net::io_error(wec));
    }
  }

  tcp::socket& socket_;
  Bytes kept_;  // received bytes not yet handed out

 public:
  // Bytes of a following request have arrived already.
  bool holding_bytes() const { return !kept_.empty(); }
};

// Closes the connection once `deadline` has passed; the connection moves the deadline on with
// every step. One timer per connection, rather than one per read and write.
asio::awaitable<void> watchdog(tcp::socket& socket, Deadline& deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  deadline.timer = &timer;
  struct Forget {
    Deadline& d;
    ~Forget() { d.timer = nullptr; }
  } forget{deadline};
  for (;;) {
    timer.expires_at(deadline.at);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const bool ended = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
      if (ended || !deadline.rearm) co_return;  // the connection ended
      deadline.rearm = false;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline.at) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> answer_requests(tcp::socket& socket, const RequestHandler& handle, const RelayLimits& limits,
                                      Deadline& deadline, WatchFront* watch, const Source& source,
                                      const platform::Clock& clock) {
  RequestReader reader(socket);
  const auto frame_time = std::chrono::seconds(limits.frame_seconds);
  for (std::uint64_t served = 0; served < limits.requests; ++served) {
    // A connection that stays idle (or does not take its reply) for the timeout is closed.
    deadline.at = std::chrono::steady_clock::now() + kIdleTimeout;
    auto frame = co_await reader.next(deadline, frame_time);
    if (!frame) co_return;
    deadline.at = std::chrono::steady_clock::now() + kIdleTimeout;  // for the store's answer
    RelayReply reply;
    if (watch != nullptr && frame->kind == frame_kind::kRelayWatch) {
      reply =
          co_await serve_watch(socket, *watch, limits, source, frame->payload, deadline, reader.holding_bytes(), clock);
    } else {
      reply = co_await handle(*frame);
    }
    // A deposit wakes the watches of its token once it is answered (made durable).
    if (watch != nullptr && frame->kind == frame_kind::kRelayDeposit && reply.kind == frame_kind::kRelayAck &&
        frame->payload.size() >= 32) {
      watch->board->deposited(relay::Token(to_array<32>(ByteView(frame->payload).first(32))));
    }
    *frame = ChatFrame{};
    // Logged before the reply leaves: a client holding its reply finds the request's line written.
    if (!reply.log.empty() && !reply.logged) platform::out(reply.log);
    deadline.at = std::chrono::steady_clock::now() + kIdleTimeout;
    if (!co_await write_reply(socket, reply)) co_return;
  }
}

// Open connections, in all and per source address. An IPv6 client is counted by its /64 prefix,
// which one host commonly holds whole; an IPv4 address mapped into IPv6 counts as itself.
class ConnectionCounts {
 public:
  using Source = std::array<std::uint8_t, 9>;  // the family (4 or 6), then the address or prefix

  static Source source_of(const tcp::endpoint& peer) {
    Source key{};
    auto a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
      key[0] = 4;
      auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), key.begin() + 1);
    } else {
      key[0] = 6;
      auto b = a.to_v6().to_bytes();
      std::copy(b.begin(), b.begin() + 8, key.begin() + 1);
    }
    return key;
  }
  // Counts a new connection from `source`, or refuses it over either limit.
  bool admit(const Source& source, const RelayLimits& limits) {
    if (total_ >= limits.connections) return false;
    auto it = per_source_.find(source);
    if ((it == per_source_.end() ? 0 : it->second) >= limits.connections_per_address) return false;
    ++per_source_[source];
    ++total_;
    return true;
  }
  void release(const Source& source) {
    --total_;
    auto it = per_source_.find(source);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  }

 private:
  std::uint64_t total_ = 0;
  std::map<Source, std::uint64_t> per_source_;
};

asio::awaitable<void> serve_connection(tcp::socket socket, const RequestHandler& handle, const RelayLimits& limits,
                                       std::shared_ptr<ConnectionCounts> counts, ConnectionCounts::Source source,
                                       WatchFront* watch, const platform::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  struct Count {
    std::shared_ptr<ConnectionCounts> counts;
    ConnectionCounts::Source source;
    ~Count() { counts->release(source); }
  } count{std::move(counts), source};
  Deadline deadline{std::chrono::steady_clock::now() + kIdleTimeout};
  co_await (answer_requests(socket, handle, limits, deadline, watch, count.source, clock) ||
            watchdog(socket, deadline));
}

// Errors after which accepting can go on: resources that free up again, and network errors of
// the one connection being accepted, which Linux reports from accept() itself (a client's broken
// path must not stop the relay).
bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  using boost::system::errc::errc_t;
  if (ec == e::no_descriptors || ec == e::connection_aborted || ec == e::no_buffer_space || ec == e::no_memory ||
      ec == e::connection_reset)
    return true;
  for (errc_t c :
       {errc_t::too_many_files_open_in_system, errc_t::interrupted, errc_t::protocol_error, errc_t::network_down,
        errc_t::network_unreachable, errc_t::host_unreachable, errc_t::no_protocol_option,
        errc_t::operation_not_supported, errc_t::resource_unavailable_try_again}) {
    if (ec == c) return true;
  }
#if defined(EHOSTDOWN) && defined(ENONET)
  return ec.category() == boost::system::system_category() && (ec.value() == EHOSTDOWN || ec.value() == ENONET);
#else
  return false;  // errors that only POSIX systems report
#endif
}

asio::awaitable<Status> accept_loop(tcp::acceptor& acceptor, const RequestHandler& handle, const RelayLimits& limits,
                                    WatchFront* watch, const platform::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto counts = std::make_shared<ConnectionCounts>();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!transient_accept_error(ec)) co_return fail(net::io_error(ec));
      platform::err("[relay] WARNING: accept failed: " + ec.message() + "; still serving");
      asio::steady_timer pause(ex);
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored, peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      socket.close(ignored);  // already gone
      continue;
    }
    const auto source = ConnectionCounts::source_of(peer);
    if (!counts->admit(source, limits)) {
      socket.close(ignored);  // over a limit: closed before anything is read
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, serve_connection(std::move(socket), handle, limits, counts, source, watch, clock),
                   asio::detached);
  }
}

Result<tcp::endpoint> resolve_bind(asio::io_context& io, const std::string& address) {
  auto hp = net::split_host_port(address);
  if (!hp) return fail(Error("invalid bind address " + address + " (expected host:port)"));
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec) return fail(net::io_error(ec));
  if (results.empty()) return fail(Error("could not resolve to any address"));
  return results.begin()->endpoint();
}

}  // namespace

Result<tcp::acceptor> bind_listener(asio::io_context& io, const std::string& address) {
  auto endpoint = resolve_bind(io, address);
  if (!endpoint) return fail(endpoint.error());
  tcp::acceptor acceptor(io);
  if (auto ec = net::listen_at(acceptor, *endpoint)) return fail(net::io_error(ec));
  return acceptor;
}

Status serve(asio::io_context& io, tcp::acceptor& acceptor, const RequestHandler& handle, const RelayLimits& limits,
             WatchFront* watch, const platform::Clock& clock) {
  std::optional<Status> outcome;
  asio::co_spawn(io, accept_loop(acceptor, handle, limits, watch, clock), [&](std::exception_ptr e, Status st) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        outcome = fail(Error(ex.what()));
      }
    } else {
      outcome = std::move(st);
    }
    io.stop();
  });
  io.run();
  return outcome.value_or(Status{});
}

}  // namespace quorlan::relay
