#include "api/server.h"
#include "api/delivery.h"
#include "api/gate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/live_service.h"
#include "app/onion_service.h"
#include "net/address.h"
#include "net/listen.h"
#include "net/live_transport.h"
#include "platform/threads.h"
#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/secret.h"

namespace quorlan::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple; plain use_awaitable would throw,
// and a closed connection is an ordinary event here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// An IPv6 address needs brackets to keep its colons apart from the port's, as in "[::1]:8088".
std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Relay work (proof of work above all) runs on these threads, at a lower scheduling priority than
// the I/O threads, so that a slow poll never delays the page's other requests.
class WorkerPool {
 public:
  // The guard keeps run() from returning while the queue is empty; without it the threads would
  // end before the first work arrived. A count of 0 still gives one thread.
  explicit WorkerPool(unsigned n) : guard_(asio::make_work_guard(ctx_)) {
    for (unsigned i = 0; i < std::max(1u, n); ++i) {
      threads_.emplace_back([this] {
        platform::lower_thread_priority();
        ctx_.run();
      });
    }
  }
  ~WorkerPool() { stop(); }
  // May be called repeatedly, as `run` and both destructors do: joined threads are skipped. A
  // handler already running is waited for, queued ones are not run. It must not be called from a
  // worker thread, which would then join itself.
  void stop() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  // Declared before the guard and the threads, which refer to it, so it is built first and
  // destroyed last.
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The page's WebSocket for the bridge. A socket that sends nothing within `first_message` of
// being accepted is closed; once the page has spoken it may stay quiet for as long as it likes.
class BeastPageSocket final : public PageSocket {
 public:
  BeastPageSocket(websocket::stream<beast::tcp_stream>& ws, std::chrono::seconds first_message, std::size_t text_max)
      : ws_(ws), first_message_(first_message), text_max_(text_max) {}

  asio::awaitable<std::optional<PageFrame>> read() override {
    beast::flat_buffer buffer;
    std::optional<asio::steady_timer> deadline;
    // Cleared once the read is over: an expiry that is already queued then leaves the socket
    // (and this object, which may be gone by then) alone.
    auto waiting = std::make_shared<bool>(true);
    if (!spoke_) {
      deadline.emplace(ws_.get_executor(), first_message_);
      deadline->async_wait([this, waiting](const beast::error_code& ec) {
        if (!ec && *waiting) drop();
      });
    }
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    *waiting = false;
    if (deadline) deadline->cancel();
    if (ec) co_return std::nullopt;
    // Binary frames (files) may be as large as the socket allows; text stays within its own
    // limit, and a longer one closes the socket as too big, as the socket's own limit does.
    if (ws_.got_text() && buffer.size() > text_max_) {
      (void)co_await ws_.async_close(websocket::close_code::too_big, kTuple);
      drop();
      co_return std::nullopt;
    }
    spoke_ = true;
    co_return PageFrame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  // `text` is taken by value so that it lives in the coroutine frame until the write ends. Beast
  // allows one write at a time on a stream, so callers must wait for the previous one.
  asio::awaitable<bool> write(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> write_binary(std::string data) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kTuple);
    co_return !ec;
  }

  // Closes the TCP socket directly, without a WebSocket closing handshake, so a silent peer cannot
  // delay it; pending reads and writes end with an error.
  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<beast::tcp_stream>& ws_;
  std::chrono::seconds first_message_;
  std::size_t text_max_;
  bool spoke_ = false;
};

}  // namespace

struct GuiServer::Impl {
  Impl(store::Profile& profile, ApiSettings settings, DialLookup dial, ServerLimits l)
      : limits(l), lookup(std::move(dial)), api{profile, std::move(settings), locks, {}, arrivals}, delivery(api) {
    api.delivery = &delivery;
  }
  ~Impl() {
    // What still refers to the runtimes goes before them.
    delivery.stop();
    if (live) live->shutdown();
  }

  // Declared so that the runtimes go first on destruction (their pending work refers to the rest).
  ServerLimits limits;
  DialLookup lookup;
  ProfileLocks locks;
  app::Arrivals arrivals;
  Api api;
  Delivery delivery;
  std::string bind_text;
  Gate gate;  // the Host, Origin and secret checks; fixed once bound
  std::atomic<std::size_t> active{0};
  // Before the runtime: the chats' views live in coroutines the runtime destroys.
  std::unique_ptr<LiveService> live;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<WorkerPool> workers;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> serve_websocket(beast::tcp_stream stream, http::request<http::string_body> req);
  asio::awaitable<void> serve_events(beast::tcp_stream stream);
  asio::awaitable<bool> write_reply(beast::tcp_stream& stream, Reply reply, bool head, unsigned version,
                                    bool keep_alive);
  asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned status, std::string_view text);
};

// Sends a short plain-text refusal and closes the connection, first reading (briefly, boundedly)
// what the client is still sending so that it sees the reply rather than a reset.
asio::awaitable<void> GuiServer::Impl::refuse(beast::tcp_stream& stream, unsigned status, std::string_view text) {
  Reply r{status, std::string(kTextType), std::string(text) + "\n"};
  // Sent as HTTP/1.1 (11) with keep-alive off, because the request may not have been parsed far
  // enough to know its version.
  if (!co_await write_reply(stream, std::move(r), false, 11, false)) co_return;
  beast::error_code ignored;
  // Ends only the sending side. Closing outright with unread input can make TCP send a reset,
  // which may discard the reply before the client reads it.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once, outside the loop, so the two seconds cover the whole drain and not each read; the
  // loop also stops after 1 MiB.
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink{};
  for (std::size_t drained = 0; drained < 1024 * 1024;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
}

asio::awaitable<bool> GuiServer::Impl::write_reply(beast::tcp_stream& stream, Reply reply, bool head, unsigned version,
                                                   bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  if (reply.page_policy) res.set("Content-Security-Policy", kContentSecurityPolicy);
  if (!reply.allow.empty()) res.set(http::field::allow, reply.allow);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  if (head) res.body().clear();  // Content-Length stays that of the GET reply
  res.keep_alive(keep_alive);
  stream.expires_after(limits.request_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec;
}

asio::awaitable<void> GuiServer::Impl::serve_websocket(beast::tcp_stream stream, http::request<http::string_body> req) {
  stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.request_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();  // a chat may stay quiet for hours
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(limits.ws_file_message);
  // A malformed upgrade is answered (400) by the accept step itself.
  auto [ec] = co_await ws.async_accept(req, kTuple);
  if (ec) co_return;
  BeastPageSocket page(ws, limits.ws_first_message, limits.ws_message);
  co_await run_bridge(api, page, lookup);
  // Ends without a close frame: dropping the stream closes the connection.
}

// The page's event stream (server-sent events): new messages and contacts as the delivery loop
// takes them in, a comment line every 25 s to keep the connection, until the page goes.
asio::awaitable<void> GuiServer::Impl::serve_events(beast::tcp_stream stream) {
  stream.expires_after(limits.request_timeout);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n: events\n\n";
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple); ec) co_return;
  std::optional<bool> told;  // the mode the page was told of last
  for (;;) {
    std::string text;
    if (const bool watching = delivery.watching(); told != watching) {
      // "watching": the page leaves its 8-second polls to the delivery loop.
      text += std::string("event: mode\ndata: {\"watching\":") + (watching ? "true" : "false") + "}\n\n";
      told = watching;
    }
    std::vector<Delivery::Event> events;
    if (text.empty()) {
      stream.expires_never();
      auto waiting = delivery.next_events(std::chrono::seconds(25));
      events = co_await std::move(waiting);
    }
    for (const auto& e : events) text += "event: " + e.name + "\ndata: " + e.data + "\n\n";
    if (text.empty() && delivery.watching() == told) text = ": still here\n\n";
    if (text.empty()) continue;
    stream.expires_after(limits.request_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kTuple);
    if (ec) co_return;  // the events taken are lost with the page; its reload shows the history
  }
}

asio::awaitable<void> GuiServer::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header));
    parser.body_limit(static_cast<std::uint64_t>(limits.body));
    stream.expires_after(limits.request_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec == http::error::body_limit) {
      co_await refuse(stream, 413, "request body too large");
      co_return;
    }
    if (ec == http::error::header_limit) {
      co_await refuse(stream, 431, "request header too large");
      co_return;
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return;
    if (ec && &ec.category() == &http::make_error_code(http::error::bad_method).category()) {
      co_await refuse(stream, 400, "malformed request");
      co_return;
    }
    if (ec) co_return;  // timed out, reset, closed

    http::request<http::string_body> req = parser.release();
    auto origin = req.find(http::field::origin);
    auto given = req.find(kSecretHeader);
    RequestHead head_of{std::string_view(req.method_string().data(), req.method_string().size()),
                        std::string_view(req.target().data(), req.target().size()),
                        std::string_view(req[http::field::host].data(), req[http::field::host].size())};
    if (origin != req.end()) head_of.origin = std::string_view(origin->value().data(), origin->value().size());
    if (given != req.end()) head_of.secret = std::string_view(given->value().data(), given->value().size());
    head_of.websocket_upgrade = websocket::is_upgrade(req);
    head_of.body = req.body();
    Verdict verdict = gate.check(head_of);
    if (verdict.kind == Verdict::Kind::Refused) {
      co_await refuse(stream, verdict.status, verdict.text);
      co_return;
    }
    if (verdict.kind == Verdict::Kind::WebSocket) {
      co_await serve_websocket(std::move(stream), std::move(req));
      co_return;
    }
    if (verdict.kind == Verdict::Kind::Events) {
      co_await serve_events(std::move(stream));
      co_return;
    }

    const bool head = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive();
    std::string method(req.method_string());
    auto handling = handle(api, method, verdict.path, std::move(req.body()));
    Reply reply = co_await std::move(handling);
    if (!co_await write_reply(stream, std::move(reply), head, req.version(), keep_alive)) co_return;
    if (!keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> GuiServer::Impl::accept_loop() {
  for (;;) {
    // The strand keeps one connection's handlers from running at the same time, although several
    // threads run the io_context.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      // A closed acceptor means `stop` was called; other errors are retried after the pause.
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, most likely: give the open connections a moment to end.
      asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    // Read before the socket is moved: within one call, the order in which arguments are evaluated
    // is not fixed.
    auto ex = socket.get_executor();
    // Only this loop increments the count, so it cannot pass the limit between test and increment.
    // Connections being refused with 503 are not counted.
    if (active.load() >= limits.connections) {
      asio::co_spawn(
          ex,
          [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
            beast::tcp_stream stream(std::move(s));
            co_await refuse(stream, 503, "too many connections");
          },
          asio::detached);
      continue;
    }
    // Counted before the spawn so that a fast completion cannot subtract first. The completion
    // also runs after an exception, which it drops, so the slot is freed and the server goes on.
    ++active;
    asio::co_spawn(ex, serve(std::move(socket)), [this](std::exception_ptr) { --active; });
  }
}

GuiServer::GuiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ends the worker threads while all of Impl still exists, since their work refers to its members.
GuiServer::~GuiServer() {
  if (impl_ && impl_->workers) impl_->workers->stop();
}

Result<std::unique_ptr<GuiServer>> GuiServer::bind(const std::string& bind_addr, store::Profile& profile,
                                                   ApiSettings settings, DialLookup lookup, ServerLimits limits) {
  auto impl = std::make_unique<Impl>(profile, std::move(settings), std::move(lookup), limits);
  auto cannot = [&](const std::string& why) { return fail(Error("cannot bind " + bind_addr + ": " + why)); };
  auto hp = net::split_host_port(bind_addr);
  if (!hp) return cannot("invalid socket address");
  tcp::resolver resolver(impl->ioc);
  beast::error_code ec;
  auto endpoints = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec) return cannot(ec.message());
  if (endpoints.empty()) return cannot("could not resolve");
  tcp::acceptor& acc = impl->acceptor;
  ec = net::listen_at_first(acc, endpoints);
  if (ec == asio::error::address_in_use) {
    return fail(Error::address_in_use("cannot bind " + bind_addr + ": " + ec.message()));
  }
  if (ec) return cannot(ec.message());
  acc.non_blocking(true, ec);  // a failure here is harmless: the accepts are asynchronous anyway

  const std::string port = std::to_string(acc.local_endpoint().port());
  impl->bind_text = bind_addr;
  impl->gate.hosts = {"127.0.0.1:" + port, "[::1]:" + port, "localhost:" + port, lower(bind_addr),
                      lower(endpoint_text(acc.local_endpoint()))};
  for (const auto& h : impl->gate.hosts) impl->gate.origins.push_back("http://" + h);
  {
    Bytes raw = random_bytes(32);
    SecretBytes drawn = SecretBytes::take(raw);
    impl->gate.secret = to_hex(drawn.view());
  }
  impl->workers = std::make_unique<WorkerPool>(limits.worker_threads);
  impl->api.workers = impl->workers->executor();
  // With Tor the switch publishes an onion address; without it, the address toward the relay.
  auto transport = impl->api.settings.tor ? app::onion_live_transport(impl->api.settings.tor, impl->api.profile)
                                          : net::direct_live_transport();
  impl->live = std::make_unique<LiveService>(impl->api, impl->ioc.get_executor(), std::move(transport));
  impl->api.live = impl->live.get();
  return std::unique_ptr<GuiServer>(new GuiServer(std::move(impl)));
}

std::string GuiServer::page_url() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return "http://" + endpoint_text(ep) + "/";
}

const std::string& GuiServer::secret() const { return impl_->gate.secret; }

app::Arrivals& GuiServer::arrivals() { return impl_->arrivals; }

void GuiServer::run() {
  Impl& s = *impl_;
  asio::signal_set signals(s.ioc, SIGINT, SIGTERM);
  signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  asio::co_spawn(s.ioc, s.live->resume(), asio::detached);
  s.delivery.start();
  unsigned n = s.limits.io_threads != 0 ? s.limits.io_threads : std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : threads) t.join();
  s.workers->stop();
}

void GuiServer::stop() {
  // Posted so that the acceptor is closed on an I/O thread; a call made before `run` takes effect
  // once it starts. The server must exist until this handler has run. Open connections are not
  // finished: their coroutines stay suspended until Impl is destroyed.
  asio::post(impl_->ioc, [s = impl_.get()] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    s->ioc.stop();
  });
}

}  // namespace quorlan::api
