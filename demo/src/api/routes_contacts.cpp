// The routes of verification, the relay setting, the pending invite and naming contacts.
#include "api/route_handlers.h"

#include <boost/asio/use_awaitable.hpp>

#include "api/delivery.h"
#include "api/live_service.h"
#include "app/contacts.h"
#include "app/invites.h"
#include "app/offline.h"
#include "app/onboarding.h"
#include "app/rotation.h"

namespace quorlan::api {

namespace asio = boost::asio;

static std::string no_contact(const std::string& name) { return "no pinned contact named '" + name + "'"; }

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

// The identity code of the own key and the contact's pinned key, as emoji and as hex digits.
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
                    ",\"code\":" + json_quote(identity_code(id->public_key, it->second.identity_key)) +
                    ",\"hex\":" + json_quote(identity_code_hex(id->public_key, it->second.identity_key)) + "}");
}

// ---- onboarding: relay setting, the pending invite, naming contacts ---------------------------

// Keeps the relay in the profile's settings (an empty body forgets it); answers the settings.
asio::awaitable<Reply> post_settings_relay(Api& api, std::string body) {
  std::string relay = trimmed(body);
  {
    auto guard = co_await take_lock(api.locks.settings);
    if (auto st = app::store_relay(api.profile, relay); !st) co_return json_fail(st.error());
  }
  // A live-chat switch that was waiting for a relay starts now.
  if (api.live != nullptr && api.live->status().on) {
    auto resuming = api.live->set(true);
    (void)co_await std::move(resuming);
  }
  if (api.delivery != nullptr) api.delivery->renew();  // the watch moves to the new relay
  co_return json_ok(settings_json(api));
}

static asio::awaitable<Status> probe_relay(Api& api, std::string relay_address) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  co_return co_await app::check_relay(relay);
}

// Whether the relay answers a peek (with its proof of work).
asio::awaitable<Reply> post_relay_check(Api& api, std::string body) {
  std::string relay = trimmed(body);
  if (relay.empty()) co_return json_fail("need a relay address");
  auto work = probe_relay(api, relay);
  auto probing = on_workers(api, std::move(work));
  auto answered = co_await std::move(probing);
  if (!answered) co_return json_fail(answered.error());
  co_return json_ok("{\"relay\":" + json_quote(relay) + ",\"ok\":true}");
}

static asio::awaitable<Result<std::string>> pending_invite(Api& api) { co_return app::current_invite(api.profile); }

// The invite not used yet, created only when none is pending.
asio::awaitable<Reply> post_invite_pending(Api& api, std::string) {
  auto work = pending_invite(api);
  Reply reply = co_await invite_reply(api, std::move(work));
  co_return reply;
}

// old name "\n" new name.
asio::awaitable<Reply> post_contact_rename(Api& api, std::string body) {
  auto pieces = split_lines(body, 2);
  std::string from = trimmed(pieces[0]);
  std::string to = pieces.size() > 1 ? trimmed(pieces[1]) : std::string();
  if (from.empty() || to.empty() || to.find('\n') != std::string::npos) {
    co_return json_fail("need a contact and a new name");
  }
  auto guard = co_await take_lock(api.locks.contacts);
  auto renamed = app::rename_contact(api.profile, from, to);
  if (!renamed) co_return json_fail(renamed.error());
  if (*renamed == app::RenameResult::NotFound) co_return json_fail(no_contact(from));
  if (*renamed == app::RenameResult::NameTaken) co_return json_fail("a contact named '" + to + "' already exists");
  api.arrivals.contact_renamed(from, to);
  co_return json_ok("{\"name\":" + json_quote(to) + "}");
}

// As the `remove` command: the contact, its history and its offline channel.
asio::awaitable<Reply> post_contact_remove(Api& api, std::string body) {
  std::string name = trimmed(body);
  if (name.empty()) co_return json_fail("need a contact");
  if (auto id = co_await own_identity(api); !id) co_return json_fail(id.error());
  auto contacts_guard = co_await take_lock(api.locks.contacts);
  auto offline_guard = co_await take_lock(api.locks.offline);
  auto removed = app::remove_contact(api.profile, name);
  if (!removed) co_return json_fail(removed.error());
  if (*removed == app::ContactChange::NotFound) co_return json_fail(no_contact(name));
  api.arrivals.contact_renamed(name, "");
  co_return json_ok("{\"removed\":" + json_quote(name) + "}");
}

// The chat the page shows now (an empty body: none), for the desktop's notifications and counts.
asio::awaitable<Reply> post_chat_shown(Api& api, std::string body) {
  std::string name = trimmed(body);
  api.arrivals.chat_shown(name);
  co_return json_ok("{\"shown\":" + json_quote(name) + "}");
}

}  // namespace quorlan::api
