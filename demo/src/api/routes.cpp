/*
 * Answers a local API request by looking its path and method up in a fixed table, running the
 * handler found there and handing back the Reply that handler builds. A path with no row ends in
 * 404, and a listed path with another method in 405 with the methods it accepts. The small
 * handlers for the page, the settings, the identity and the contact list sit beside the table. The
 * helpers below it choose the relay, take a profile lock, build a relay client and load the
 * identity, and the handlers in the other route files lean on them too.
 */
#include "api/routes.h"

#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/delivery.h"
#include "api/json.h"
#include "api/live_service.h"
#include "api/route_handlers.h"
#include "app/contacts.h"
#include "app/invites.h"
#include "app/offline.h"
#include "app/onboarding.h"
#include "app/rotation.h"
#include "quorlan/bytes.h"
#include "web/page_assets.h"

namespace quorlan::api {

namespace asio = boost::asio;

// The body split at its first line feeds into at most `n` pieces; the last keeps the rest.
std::vector<std::string_view> split_lines(std::string_view body, std::size_t n) {
  std::vector<std::string_view> pieces;
  // Stops one piece short of `n`, leaving room for the remainder: with n = 2, "a\nb\nc" gives "a"
  // and "b\nc". The pieces are views into the caller's text, which has to outlive them.
  while (pieces.size() + 1 < n) {
    auto nl = body.find('\n');
    if (nl == std::string_view::npos) break;
    pieces.push_back(body.substr(0, nl));
    body.remove_prefix(nl + 1);
  }
  // Runs even for an empty body, so there is always a first piece and callers read pieces[0]
  // without checking.
  pieces.push_back(body);
  return pieces;
}

// A fragment, not a document: it starts with a comma because settings_json appends it inside an
// object that is still open.
static std::string live_json(const LiveStatus& s) {
  return ",\"live\":" + std::string(json_bool(s.on)) + ",\"live_address\":" + json_quote(s.address) +
         ",\"live_problem\":" + json_quote(s.problem) + ",\"live_published\":" + std::to_string(s.published) +
         ",\"live_published_at\":" + std::to_string(s.published_at);
}

// The relay in use and whether it comes from QUORLAN_RELAY (which wins over the stored setting),
// then the live-chat switch where this server offers it.
std::string settings_json(const Api& api) {
  std::string out = "{\"relay\":" + json_quote(effective_relay(api).value_or("")) +
                    ",\"relay_from_env\":" + std::string(json_bool(api.settings.relay.has_value()));
  if (api.live != nullptr) out += live_json(api.live->status());
  return out + "}";
}

namespace {

// ---- routes --------------------------------------------------------------------------------

asio::awaitable<Reply> get_page(Api&, std::string) {
  Reply r{200, "text/html; charset=utf-8", std::string(web::page_document())};
  // Asks the server for the Content-Security-Policy header; the other replies built here leave it
  // off.
  r.page_policy = true;
  co_return r;
}

asio::awaitable<Reply> get_icon(Api&, std::string) {
  co_return Reply{200, "image/svg+xml", std::string(web::page_icon())};
}

// Never fails: an identity that cannot be loaded or created is shown as "".
asio::awaitable<Reply> get_whoami(Api& api, std::string) {
  // This GET can write to the profile, since the first call creates the identity.
  auto id = co_await own_identity(api);
  std::string fp = id ? fingerprint(id->public_key) : std::string();
  co_return json_ok("{\"profile\":" + json_quote(api.profile.name()) + ",\"identity\":" + json_quote(fp) + "}");
}

asio::awaitable<Reply> get_config(Api& api, std::string) {
  // "tor" only where the Tor transport can be used: the page then dials over Tor.
  const std::string tor = api.settings.tor ? ",\"tor\":true" : "";
  co_return json_ok("{\"relay\":" + json_quote(effective_relay(api).value_or("")) + tor + "}");
}

// The live-chat switch: on, the address contacts reach, what is wrong if anything.
// Body "1" switches live chat on, "0" off; answers the settings.
asio::awaitable<Reply> post_settings_live(Api& api, std::string body) {
  if (api.live == nullptr) co_return json_fail("live chat is not available here");
  std::string want = trimmed(body);
  if (want != "1" && want != "0") co_return json_fail("need 1 or 0");
  auto switching = api.live->set(want == "1");
  auto switched = co_await std::move(switching);
  // Covers settings that could not be read or saved. A switch that is on but cannot listen still
  // gets a 200, with the reason in "live_problem".
  if (!switched) co_return json_fail(switched.error());
  co_return json_ok(settings_json(api));
}

asio::awaitable<Reply> get_settings(Api& api, std::string) { co_return json_ok(settings_json(api)); }

// Never fails: contacts that cannot be read give an empty list.
asio::awaitable<Reply> get_contacts(Api& api, std::string) {
  auto contacts = app::list_contacts(api.profile);
  auto waiting = app::await_states(api.profile);
  // If the waiting states cannot be read, each contact counts as None: it is still listed, with
  // "waiting" and "not_accepted" both false. Both flags compare this one state, so at most one of
  // them is true.
  auto state_of = [&](const PublicIdentity& key) {
    if (!waiting) return app::AwaitState::None;
    auto it = waiting->find(key);
    return it == waiting->end() ? app::AwaitState::None : it->second;
  };
  std::string out = "{\"contacts\":[";
  if (contacts) {
    bool first = true;
    for (const auto& [name, c] : *contacts) {
      if (!first) out += ',';
      first = false;
      out += "{\"name\":" + json_quote(name) + ",\"fp\":" + json_quote(fingerprint(c.identity_key)) +
             ",\"verified\":" + std::string(json_bool(c.verified)) +
             ",\"ready\":" + std::string(json_bool(c.pairwise_root.has_value())) +
             ",\"waiting\":" + std::string(json_bool(state_of(c.identity_key) == app::AwaitState::Waiting)) +
             ",\"not_accepted\":" + std::string(json_bool(state_of(c.identity_key) == app::AwaitState::NotAccepted)) +
             "}";
    }
  }
  out += "]}";
  co_return json_ok(std::move(out));
}

// ---- the table -----------------------------------------------------------------------------

using Handler = asio::awaitable<Reply> (*)(Api&, std::string);

struct Route {
  std::string_view method;
  std::string_view path;
  Handler run;
};

// A handler is reachable through `handle` only with a row here. Paths are compared whole, so
// "/api/settings" does not catch "/api/settings/relay".
constexpr Route kRoutes[] = {
    {"GET", "/", get_page},
    {"GET", "/favicon.svg", get_icon},
    {"GET", "/api/whoami", get_whoami},
    {"GET", "/api/config", get_config},
    {"GET", "/api/contacts", get_contacts},
    {"POST", "/api/invite/create", post_invite_create},
    {"POST", "/api/invite/request", post_invite_request},
    {"POST", "/api/invite/accept", post_invite_accept},
    {"POST", "/api/offline/send", post_offline_send},
    {"POST", "/api/offline/poll", post_offline_poll},
    {"POST", "/api/history", post_history},
    {"POST", "/api/rotate", post_rotate},
    {"POST", "/api/rotate/check", post_rotate_check},
    {"POST", "/api/verify", post_verify},
    {"POST", "/api/code", post_code},
    {"GET", "/api/settings", get_settings},
    {"POST", "/api/settings/relay", post_settings_relay},
    {"POST", "/api/settings/live", post_settings_live},
    {"POST", "/api/relay/check", post_relay_check},
    {"POST", "/api/invite/pending", post_invite_pending},
    {"POST", "/api/contact/rename", post_contact_rename},
    {"POST", "/api/contact/remove", post_contact_remove},
    {"POST", "/api/chat/shown", post_chat_shown},
};

}  // namespace

std::optional<std::string> effective_relay(const Api& api) {
  if (api.settings.relay) return api.settings.relay;
  // A setting that cannot be read counts as no relay, the same as an empty one, so callers see no
  // error from here.
  auto stored = app::stored_relay(api.profile);
  if (!stored || stored->empty()) return std::nullopt;
  return std::move(*stored);
}

asio::awaitable<app::AsyncLockGuard> take_lock(app::AsyncMutex& m) {
  co_await m.async_lock(asio::use_awaitable);
  // The guard takes over the lock obtained above and releases it when destroyed. Callers must keep
  // it in a named local; a discarded result would unlock at once.
  co_return app::AsyncLockGuard(m);
}

net::RelayClient relay_client(const Api& api, std::string address) {
  return net::RelayClient(std::move(address), api.settings.relay_settings);
}

asio::awaitable<Result<Identity>> own_identity(Api& api) {
  // The lock is taken here and dropped on return, so post_rotate, which already holds it, does not
  // call this. Handlers that also need the contacts or offline lock call this first, which keeps
  // the lock order.
  auto guard = co_await take_lock(api.locks.identity);
  co_return store::load_or_create_identity(api.profile);
}

asio::awaitable<Reply> handle(Api& api, std::string_view method, std::string_view path, std::string body) {
  std::string_view as = method == "HEAD" ? "GET" : method;
  std::string allow;
  for (const Route& r : kRoutes) {
    if (r.path != path) continue;
    if (r.method == as) {
      // The body is moved at most once, because a matching row always returns.
      auto running = r.run(api, std::move(body));
      co_return co_await std::move(running);
    }
    // The path matched but the method did not, so the row's method is noted for the Allow header.
    // A POST to "/api/contacts" collects "GET, HEAD"; a HEAD on "/api/rotate", looked up as GET,
    // collects "POST".
    if (!allow.empty()) allow += ", ";
    allow += r.method;
    if (r.method == "GET") allow += ", HEAD";
  }
  // Still empty means no row had this path, as each row names a method.
  if (allow.empty()) co_return Reply{404, "", ""};
  Reply r{405, "", ""};
  r.allow = std::move(allow);
  co_return r;
}

}  // namespace quorlan::api
