// The local API without the HTTP layer: the route table (method, path, handler), each route's
// body parsing and JSON reply, the profile's locks, and the worker executor where relay work
// (proof of work included) runs. A handler parses the text body, calls the same operation as the
// command line and answers JSON; nothing here knows the HTTP library, the server maps its
// requests onto `handle` and writes the Reply. Handlers may run concurrently on any threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/arrivals.h"
#include "app/contact_lock.h"
#include "net/relay_client.h"
#include "net/tor.h"
#include "quorlan/identity.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::api {

// Sent with the page document, byte for byte.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' blob:; media-src blob:; base-uri 'none'; form-action 'none'";

struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  bool page_policy = false;  // add the Content-Security-Policy header
  std::string allow;         // 405: the methods the path accepts, for the Allow header
};

// The environment as the API needs it, read by the front end that starts the server.
struct ApiSettings {
  std::optional<std::string> relay;  // QUORLAN_RELAY; absent when unset, not UTF-8 or empty
  net::RelaySettings relay_settings;
  // The Tor transport, in a build with it where tor can be used; started on first use.
  std::shared_ptr<net::TorService> tor;
};

// Serialises the operations that create or rewrite a profile's files within this process:
// `identity` around first use (so two first requests never create two identities) and around a
// rotation, `contacts` around every rewrite of the contact list (pins, invites, re-pins),
// `offline` around offline sends and polls (so two polls never race on a channel file) and the
// rotations that move channels. A flow that needs several takes them in this order. `settings`
// around each load–modify–save of the settings file.
struct ProfileLocks {
  app::AsyncMutex identity;
  app::AsyncMutex contacts;
  app::AsyncMutex offline;
  app::AsyncMutex settings;
};

class Delivery;
class LiveService;

struct Api {
  store::Profile& profile;
  ApiSettings settings;
  ProfileLocks& locks;
  boost::asio::any_io_executor workers;  // CPU-bound relay work runs here, off the I/O threads
  // Every message taken in (by a poll, a live chat, ...) is reported here; see app/arrivals.h.
  app::Arrivals& arrivals;
  LiveService* live = nullptr;  // "Available for live chat"; none: the switch is not offered
  // The profile's delivery loop (api/delivery.h), when the server runs one: while it watches the
  // relay, the poll routes answer with what it took in rather than polling themselves.
  Delivery* delivery = nullptr;
};

// The relay the page and the polls use: QUORLAN_RELAY when set, else the profile's setting.
std::optional<std::string> effective_relay(const Api& api);

// The reply to one request for `path` (without query). Unknown path: 404 with an empty body; a
// listed path with another method: 405. HEAD on a GET route is answered as GET (the caller
// sends no body). The body is the request's text, already checked to be valid UTF-8.
boost::asio::awaitable<Reply> handle(Api& api, std::string_view method, std::string_view path, std::string body);

// Waits for `m` and holds it until the guard is dropped.
boost::asio::awaitable<app::AsyncLockGuard> take_lock(app::AsyncMutex& m);

// The profile's identity, created on first use under the identity lock.
boost::asio::awaitable<Result<Identity>> own_identity(Api& api);

// Runs `work` on the worker pool and resumes the caller on its own executor with the result.
template <typename T>
boost::asio::awaitable<T> on_workers(Api& api, boost::asio::awaitable<T> work) {
  co_return co_await boost::asio::co_spawn(api.workers, std::move(work), boost::asio::use_awaitable);
}

// A relay client for `address` with the configured key and difficulty.
net::RelayClient relay_client(const Api& api, std::string address);

}  // namespace quorlan::api
