#include "api/routes.h"

#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/json.h"
#include "app/contacts.h"
#include "app/offline.h"
#include "quorlan/bytes.h"
#include "web/page_assets.h"

namespace quorlan::api {
namespace {

namespace asio = boost::asio;

// ---- replies -------------------------------------------------------------------------------

Reply json_reply(unsigned status, std::string body) { return Reply{status, "application/json", std::move(body)}; }
Reply json_ok(std::string body) { return json_reply(200, std::move(body)); }
Reply json_fail(std::string_view message) { return json_reply(400, json_error(message)); }
// A failed operation is answered with its own message, without its causes.
Reply json_fail(const Error& e) { return json_fail(e.message()); }

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

// The body split at its first line feeds into at most `n` pieces; the last keeps the rest.
std::vector<std::string_view> split_lines(std::string_view body, std::size_t n) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < n) {
    auto nl = body.find('\n');
    if (nl == std::string_view::npos) break;
    pieces.push_back(body.substr(0, nl));
    body.remove_prefix(nl + 1);
  }
  pieces.push_back(body);
  return pieces;
}

// ---- locks and workers -----------------------------------------------------------------------

template <typename T>
asio::awaitable<T> on_workers(Api& api, asio::awaitable<T> work) {
  co_return co_await asio::co_spawn(api.workers, std::move(work), asio::use_awaitable);
}

// ---- routes --------------------------------------------------------------------------------

asio::awaitable<Reply> get_page(Api&, std::string) {
  Reply r{200, "text/html; charset=utf-8", std::string(web::page_document())};
  r.page_policy = true;
  co_return r;
}

asio::awaitable<Reply> get_icon(Api&, std::string) { co_return Reply{200, "image/svg+xml", std::string(web::page_icon())}; }

// Never fails: an identity that cannot be loaded or created is shown as "".
asio::awaitable<Reply> get_whoami(Api& api, std::string) {
  auto id = co_await own_identity(api);
  std::string fp = id ? fingerprint(id->public_key) : std::string();
  co_return json_ok("{\"profile\":" + json_quote(api.profile.name()) + ",\"identity\":" + json_quote(fp) + "}");
}

asio::awaitable<Reply> get_config(Api& api, std::string) {
  co_return json_ok("{\"relay\":" + json_quote(api.settings.relay.value_or("")) + "}");
}

// Never fails: contacts that cannot be read give an empty list.
asio::awaitable<Reply> get_contacts(Api& api, std::string) {
  auto contacts = app::list_contacts(api.profile);
  std::string out = "{\"contacts\":[";
  if (contacts) {
    bool first = true;
    for (const auto& [name, c] : *contacts) {
      if (!first) out += ',';
      first = false;
      out += "{\"name\":" + json_quote(name) + ",\"fp\":" + json_quote(fingerprint(c.identity_key)) +
             ",\"verified\":" + std::string(json_bool(c.verified)) +
             ",\"ready\":" + std::string(json_bool(c.pairwise_root.has_value())) + "}";
    }
  }
  out += "]}";
  co_return json_ok(std::move(out));
}

// Missing or unreadable histories give an empty list.
asio::awaitable<Reply> post_history(Api& api, std::string body) {
  std::string contact = trimmed(body);
  if (contact.empty()) co_return json_fail("need a contact");
  auto entries = app::contact_history(api.profile, contact);
  std::string out = "{\"messages\":[";
  if (entries) {
    bool first = true;
    for (const LogEntry& e : *entries) {
      if (!first) out += ',';
      first = false;
      out += "{\"sent\":" + std::string(json_bool(e.direction == Direction::Sent)) +
             ",\"ts\":" + std::to_string(e.timestamp_ms) + ",\"text\":" + json_quote(e.text) + "}";
    }
  }
  out += "]}";
  co_return json_ok(std::move(out));
}

asio::awaitable<Result<offline::SendOutcome>> send_offline(Api& api, std::string relay_address, std::string contact,
                                                           std::string message, bool force) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  co_return co_await offline::offline_send(api.profile, relay, std::move(contact), std::move(message), force);
}

asio::awaitable<Reply> post_offline_send(Api& api, std::string body) {
  if (!api.settings.relay) co_return json_fail("no relay configured");
  auto pieces = split_lines(body, 3);
  std::string contact = trimmed(pieces[0]);
  bool force = pieces.size() > 1 && trim_white_space(pieces[1]) == "1";
  if (contact.empty() || pieces.size() < 3 || pieces[2].empty()) co_return json_fail("need a contact and a message");
  std::string message(pieces[2]);
  if (auto id = co_await own_identity(api); !id) co_return json_fail(id.error());
  auto guard = co_await take_lock(api.locks.offline);
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  auto work = send_offline(api, *api.settings.relay, contact, std::move(message), force);
  auto sending = on_workers(api, std::move(work));
  auto sent = co_await std::move(sending);
  if (!sent) {
    if (sent.error().message().starts_with("no_prekey")) {
      co_return json_ok("{\"need_pcs\":true,\"contact\":" + json_quote(contact) + "}");
    }
    co_return json_fail(sent.error());
  }
  co_return json_ok("{\"id\":" + json_quote(sent->message_id) + ",\"delivered\":" + std::to_string(sent->deposited) +
                    "}");
}

asio::awaitable<Result<offline::PollOutcome>> poll_offline(Api& api, std::string relay_address) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  co_return co_await offline::offline_poll(api.profile, relay);
}

// The body is ignored. Messages taken from the relay are answered even when saving their history
// failed afterwards: they are gone from the relay, so the page is the last place to show them.
asio::awaitable<Reply> post_offline_poll(Api& api, std::string) {
  if (!api.settings.relay) co_return json_fail("no relay configured");
  if (auto id = co_await own_identity(api); !id) co_return json_fail(id.error());
  auto guard = co_await take_lock(api.locks.offline);
  auto work = poll_offline(api, *api.settings.relay);
  auto polling = on_workers(api, std::move(work));
  auto polled = co_await std::move(polling);
  if (!polled) co_return json_fail(polled.error());
  std::string out = "{\"messages\":[";
  bool first = true;
  for (const auto& m : polled->messages) {
    if (!first) out += ',';
    first = false;
    out += "{\"contact\":" + json_quote(m.contact) + ",\"id\":" + json_quote(m.message_id) +
           ",\"text\":" + json_quote(m.text) + "}";
  }
  out += "]}";
  co_return json_ok(std::move(out));
}

std::string no_contact(const std::string& name) { return "no pinned contact named '" + name + "'"; }

// Marks the contact verified, as the `verify` command does.
asio::awaitable<Reply> post_verify(Api& api, std::string body) {
  std::string name = trimmed(body);
  if (name.empty()) co_return json_fail("need a contact");
  auto guard = co_await take_lock(api.locks.contacts);
  auto changed = app::verify_contact(api.profile, name);
  if (!changed) co_return json_fail(changed.error());
  if (*changed == app::ContactChange::NotFound) co_return json_fail(no_contact(name));
  co_return json_ok("{\"verified\":" + json_quote(name) + "}");
}

// The identity code of the own key and the contact's pinned key.
asio::awaitable<Reply> post_code(Api& api, std::string body) {
  std::string name = trimmed(body);
  if (name.empty()) co_return json_fail("need a contact");
  auto id = co_await own_identity(api);
  if (!id) co_return json_fail(id.error());
  auto contacts = app::list_contacts(api.profile);
  if (!contacts) co_return json_fail(contacts.error());
  auto it = contacts->find(name);
  if (it == contacts->end()) co_return json_fail(no_contact(name));
  co_return json_ok("{\"contact\":" + json_quote(name) +
                    ",\"code\":" + json_quote(identity_code(id->public_key, it->second.identity_key)) + "}");
}

// ---- the table -----------------------------------------------------------------------------

using Handler = asio::awaitable<Reply> (*)(Api&, std::string);

struct Route {
  std::string_view method;
  std::string_view path;
  Handler run;
};

constexpr Route kRoutes[] = {
    {"GET", "/", get_page},
    {"GET", "/favicon.svg", get_icon},
    {"GET", "/api/whoami", get_whoami},
    {"GET", "/api/config", get_config},
    {"GET", "/api/contacts", get_contacts},
    {"POST", "/api/offline/send", post_offline_send},
    {"POST", "/api/offline/poll", post_offline_poll},
    {"POST", "/api/history", post_history},
    {"POST", "/api/verify", post_verify},
    {"POST", "/api/code", post_code},
};

}  // namespace

asio::awaitable<offline::AsyncLockGuard> take_lock(offline::AsyncMutex& m) {
  co_await m.async_lock(asio::use_awaitable);
  co_return offline::AsyncLockGuard(m);
}

net::RelayClient relay_client(const Api& api, std::string address) {
  return net::RelayClient(std::move(address), api.settings.relay_settings);
}

asio::awaitable<Result<Identity>> own_identity(Api& api) {
  auto guard = co_await take_lock(api.locks.identity);
  co_return profile::load_or_create_identity(api.profile);
}

asio::awaitable<Reply> handle(Api& api, std::string_view method, std::string_view path, std::string body) {
  std::string_view as = method == "HEAD" ? "GET" : method;
  std::string allow;
  for (const Route& r : kRoutes) {
    if (r.path != path) continue;
    if (r.method == as) {
      auto running = r.run(api, std::move(body));
      co_return co_await std::move(running);
    }
    if (!allow.empty()) allow += ", ";
    allow += r.method;
    if (r.method == "GET") allow += ", HEAD";
  }
  if (allow.empty()) co_return Reply{404, "", ""};
  Reply r{405, "", ""};
  r.allow = std::move(allow);
  co_return r;
}

}  // namespace quorlan::api
