// The local HTTP/1.1 server of the graphical interface: binds a TCP address, serves the routes of
// api/routes.h and upgrades /ws to the chat bridge, on a multi-threaded runtime with a separate
// worker pool for relay work. Accepts only requests whose Host names the bound address, and
// refuses POSTs and WebSocket upgrades from another origin. Apart from the page itself ("/" and
// "/favicon.svg"), every request must carry the secret drawn at bind time, in the kSecretHeader
// header or, for the WebSocket upgrade, as the "secret" query parameter: other accounts of the
// same machine reach the loopback port too. The HTTP library stays inside.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/routes.h"
#include "api/ws_bridge.h"
#include "quorlan/result.h"
#include "store/received_file.h"

namespace quorlan::api {

inline constexpr std::string_view kSecretHeader = "X-Quorlan-Secret";

// The HTTP layer's own limits; each refusal is a short plain-text reply.
struct ServerLimits {
  // Request body: the longest offline message (64072 bytes) with its contact line and room to spare.
  std::size_t body = 80 * 1024;
  std::size_t header = 16 * 1024;
  // A connection that has not delivered a whole request within this time is dropped (covers idle
  // keep-alive connections and slow senders alike).
  std::chrono::seconds request_timeout{10};
  // Connections served at once; further ones are answered 503 and closed.
  std::size_t connections = 512;
  // A WebSocket that has not sent its first message within this time is closed.
  std::chrono::seconds ws_first_message{30};
  // One WebSocket text message from the page.
  std::size_t ws_message = 128 * 1024;
  // One binary message from the page: a file up to the received-file limit, with its header.
  std::size_t ws_file_message = store::kMaxFileSize + 64 * 1024;
  // Threads of the I/O runtime (0: one per core) and of the relay worker pool.
  unsigned io_threads = 0;
  unsigned worker_threads = 2;
};

class GuiServer {
 public:
  // Binds `bind_addr` ("host:port") on the calling thread. The profile must outlive the server.
  // Error: "cannot bind <addr>: <reason>", of kind AddressInUse when another socket (another
  // server, typically another instance of this program) holds the address.
  static Result<std::unique_ptr<GuiServer>> bind(const std::string& bind_addr, store::Profile& profile,
                                                 ApiSettings settings, DialLookup lookup = {},
                                                 ServerLimits limits = {});
  ~GuiServer();
  GuiServer(const GuiServer&) = delete;
  GuiServer& operator=(const GuiServer&) = delete;

  // "http://127.0.0.1:8088/": the page's address, with the port actually bound.
  std::string page_url() const;
  // This launch's secret: 64 lower-case hex digits.
  const std::string& secret() const;
  // Where the routes and the chat bridge report the messages that arrive (app/arrivals.h); the
  // desktop subscribes to it. Lives as long as the server.
  app::Arrivals& arrivals();
  // Serves until SIGINT or SIGTERM (or stop()), then returns once every thread has ended.
  void run();
  // Thread-safe.
  void stop();

  struct Impl;

 private:
  explicit GuiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlan::api
