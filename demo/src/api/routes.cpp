#include "api/routes.h"

#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/delivery.h"
#include "api/json.h"
#include "api/live_service.h"
#include "app/contacts.h"
#include "app/invites.h"
#include "app/offline.h"
#include "app/onboarding.h"
#include "app/rotation.h"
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
  // "tor" only where the Tor transport can be used: the page then dials over Tor.
  const std::string tor = api.settings.tor ? ",\"tor\":true" : "";
  co_return json_ok("{\"relay\":" + json_quote(effective_relay(api).value_or("")) + tor + "}");
}

// The live-chat switch: on, the address contacts reach, what is wrong if anything.
std::string live_json(const LiveStatus& s) {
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

// Body "1" switches live chat on, "0" off; answers the settings.
asio::awaitable<Reply> post_settings_live(Api& api, std::string body) {
  if (api.live == nullptr) co_return json_fail("live chat is not available here");
  std::string want = trimmed(body);
  if (want != "1" && want != "0") co_return json_fail("need 1 or 0");
  auto switching = api.live->set(want == "1");
  auto switched = co_await std::move(switching);
  if (!switched) co_return json_fail(switched.error());
  co_return json_ok(settings_json(api));
}

asio::awaitable<Reply> get_settings(Api& api, std::string) { co_return json_ok(settings_json(api)); }

// Never fails: contacts that cannot be read give an empty list.
asio::awaitable<Reply> get_contacts(Api& api, std::string) {
  auto contacts = app::list_contacts(api.profile);
  auto waiting = app::await_states(api.profile);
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
             ",\"not_accepted\":" +
             std::string(json_bool(state_of(c.identity_key) == app::AwaitState::NotAccepted)) + "}";
    }
  }
  out += "]}";
  co_return json_ok(std::move(out));
}

// Missing or unreadable histories give an empty list.
asio::awaitable<Reply> post_history(Api& api, std::string body) {
  std::string contact = trimmed(body);
  if (contact.empty()) co_return json_fail("need a contact");
  // Live lines not shown yet are in the history read below: the page shows them from there.
  if (api.live != nullptr) api.live->chats().forget_unseen(contact);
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

asio::awaitable<Result<app::SendOutcome>> send_offline(Api& api, std::string relay_address, std::string contact,
                                                           std::string message, bool force) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  co_return co_await app::offline_send(api.profile, relay, std::move(contact), std::move(message), force);
}

asio::awaitable<Reply> post_offline_send(Api& api, std::string body) {
  const auto relay = effective_relay(api);
  if (!relay) co_return json_fail("no relay configured");
  auto pieces = split_lines(body, 3);
  std::string contact = trimmed(pieces[0]);
  bool force = pieces.size() > 1 && trim_white_space(pieces[1]) == "1";
  if (contact.empty() || pieces.size() < 3 || pieces[2].empty()) co_return json_fail("need a contact and a message");
  std::string message(pieces[2]);
  if (auto id = co_await own_identity(api); !id) co_return json_fail(id.error());
  auto guard = co_await take_lock(api.locks.offline);
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  auto work = send_offline(api, *relay, contact, std::move(message), force);
  auto sending = on_workers(api, std::move(work));
  auto sent = co_await std::move(sending);
  if (!sent) {
    if (sent.error().is(ErrorKind::NoPrekey)) {
      co_return json_ok("{\"need_pcs\":true,\"contact\":" + json_quote(contact) + "}");
    }
    co_return json_fail(sent.error());
  }
  if (sent->held) co_return json_ok("{\"id\":\"\",\"delivered\":0,\"held\":true}");
  co_return json_ok("{\"id\":" + json_quote(sent->message_id) + ",\"delivered\":" + std::to_string(sent->deposited) +
                    "}");
}

// Acceptances of this profile's friend requests first, so that messages held for a contact go
// out in the same poll (a failure there, a relay or file error, shows again in the poll below).
asio::awaitable<Result<app::PollOutcome>> poll_offline(Api& api, std::string relay_address) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  auto settling = app::settle_acceptances(api.profile, relay);
  (void)co_await std::move(settling);
  co_return co_await app::offline_poll(api.profile, relay);
}

// The body is ignored. Messages taken from the relay are answered even when saving their history
// failed afterwards: they are gone from the relay, so the page is the last place to show them.
// "relay_unanswered": true is added when a pull got no answer from the relay.
asio::awaitable<Reply> post_offline_poll(Api& api, std::string) {
  const auto relay = effective_relay(api);
  if (!relay) co_return json_fail("no relay configured");
  if (auto id = co_await own_identity(api); !id) co_return json_fail(id.error());
  auto guard = co_await take_lock(api.locks.offline);
  std::string out = "{\"messages\":[";
  bool first = true;
  auto add_json = [&](std::string_view item) {
    if (!first) out += ',';
    first = false;
    out += item;
  };
  auto add = [&](const std::string& contact, const std::string& id, const std::string& text) {
    add_json("{\"contact\":" + json_quote(contact) + ",\"id\":" + json_quote(id) + ",\"text\":" + json_quote(text) +
             "}");
  };
  // Lines of live chats that came in while their chat was not open.
  auto add_unseen_live = [&] {
    if (api.live == nullptr) return;
    for (const auto& l : api.live->chats().take_unseen()) add(l.contact, l.id, l.text);
  };
  if (api.delivery != nullptr) {
    // What the delivery loop took in and no page has been handed yet (its event stream is the
    // page's usual way); while it watches the relay, it polls and this route does not.
    for (const auto& e : api.delivery->take("message")) add_json(e.data);
    auto inboxes = app::inbox_tokens(api.profile);
    if (api.delivery->watching() && inboxes) {
      if (api.delivery->covers(*inboxes)) {
        add_unseen_live();
        co_return json_ok(out + "]}");
      }
      // A contact the loop's watch does not cover yet (met live, say): the loop takes it on now,
      // and this poll publishes its prekeys meanwhile.
      api.delivery->renew();
    }
  }
  auto work = poll_offline(api, *relay);
  auto polling = on_workers(api, std::move(work));
  auto polled = co_await std::move(polling);
  if (!polled) co_return json_fail(polled.error());
  for (const auto& m : polled->messages) {
    api.arrivals.message(m.contact, m.text);
    add(m.contact, m.message_id, m.text);
  }
  add_unseen_live();
  out += polled->relay_unanswered ? "],\"relay_unanswered\":true}" : "]}";
  co_return json_ok(std::move(out));
}

// Never fails in the ordinary course; a pending-invites file that cannot be read or written is
// answered as an error, since an invite whose secret half was not kept could never be accepted.
asio::awaitable<Result<std::string>> create_invite(Api& api) { co_return app::invite_create(api.profile); }

// {"invite": …} with the invite text that `work` gives on the workers.
asio::awaitable<Reply> invite_reply(Api& api, asio::awaitable<Result<std::string>> work) {
  if (auto id = co_await own_identity(api); !id) co_return json_fail(id.error());
  auto running = on_workers(api, std::move(work));
  auto text = co_await std::move(running);
  if (!text) co_return json_fail(text.error());
  if (api.delivery != nullptr) api.delivery->renew();  // a new invite's queue to watch
  co_return json_ok("{\"invite\":" + json_quote(*text) + "}");
}

asio::awaitable<Reply> post_invite_create(Api& api, std::string) {
  auto work = create_invite(api);
  Reply reply = co_await invite_reply(api, std::move(work));
  co_return reply;
}

asio::awaitable<Result<app::InviteRequested>> request_invite(Api& api, std::string relay_address, std::string text,
                                                             std::string name) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  co_return co_await app::invite_request(api.profile, relay, std::move(text), std::move(name));
}

// relay "\n" invite "\n" name; further lines are ignored, empty pieces go on as they are.
asio::awaitable<Reply> post_invite_request(Api& api, std::string body) {
  auto pieces = split_lines(body, 4);
  if (pieces.size() < 3) co_return json_fail("need relay, invite and name");
  std::string relay = trimmed(pieces[0]);
  std::string text = trimmed(pieces[1]);
  std::string name = trimmed(pieces[2]);
  if (auto id = co_await own_identity(api); !id) co_return json_fail(id.error());
  auto guard = co_await take_lock(api.locks.contacts);
  auto work = request_invite(api, std::move(relay), std::move(text), std::move(name));
  auto requesting = on_workers(api, std::move(work));
  auto requested = co_await std::move(requesting);
  if (!requested) co_return json_fail(requested.error());
  // The creator stays pinned when the friend request could not be deposited.
  if (!requested->sent) co_return json_fail(requested->sent.error());
  // The new contact learns this app's address without waiting for the next hour.
  if (api.live != nullptr) api.live->republish();
  if (api.delivery != nullptr) api.delivery->renew();  // the new contact's inbox to watch
  co_return json_ok("{\"peer\":" + json_quote(requested->creator_fingerprint) +
                    ",\"sas\":" + json_quote(requested->safety_number) + "}");
}

asio::awaitable<Result<app::InviteAcceptRun>> accept_invites(Api& api, std::string relay_address) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  co_return co_await app::invite_accept(api.profile, relay);
}

// A run that stopped early is an error, although what it accepted before stays accepted (and
// shows in the contact list).
asio::awaitable<Reply> post_invite_accept(Api& api, std::string body) {
  std::string relay = trimmed(body);
  if (relay.empty()) co_return json_fail("need a relay address");
  if (auto id = co_await own_identity(api); !id) co_return json_fail(id.error());
  auto guard = co_await take_lock(api.locks.contacts);
  auto work = accept_invites(api, std::move(relay));
  auto accepting = on_workers(api, std::move(work));
  auto run = co_await std::move(accepting);
  if (!run) co_return json_fail(run.error());
  if (!run->status) co_return json_fail(run->status.error());
  if (api.live != nullptr && !run->accepted.empty()) api.live->republish();
  std::string out = "{\"accepted\":[";
  bool first = true;
  if (api.delivery != nullptr) {
    // Accepted by the delivery loop and not yet handed to a page: {"accepted":[…]}, the list inside.
    for (const auto& e : api.delivery->take("contacts")) {
      const std::string_view inner = std::string_view(e.data).substr(13, e.data.size() - 15);
      if (inner.empty()) continue;
      if (!first) out += ',';
      first = false;
      out += inner;
    }
  }
  for (const auto& a : run->accepted) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + json_quote(a.name) + ",\"sas\":" + json_quote(a.safety_number) + "}";
  }
  out += "]}";
  co_return json_ok(std::move(out));
}

asio::awaitable<Result<app::RotationOutcome>> rotate(Api& api, std::string relay_address) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  co_return co_await app::rotate_identity(api.profile, relay);
}

// Replaces the identity and moves the offline channels: every lock is held throughout, so no
// request sees the profile half rotated.
asio::awaitable<Reply> post_rotate(Api& api, std::string body) {
  std::string relay = trimmed(body);
  if (relay.empty()) co_return json_fail("need a relay address");
  // A profile without an identity gets one inside the rotation, under the identity lock.
  auto identity_guard = co_await take_lock(api.locks.identity);
  auto contacts_guard = co_await take_lock(api.locks.contacts);
  auto offline_guard = co_await take_lock(api.locks.offline);
  auto work = rotate(api, std::move(relay));
  auto rotating = on_workers(api, std::move(work));
  auto rotated = co_await std::move(rotating);
  if (!rotated) co_return json_fail(rotated.error());
  co_return json_ok("{\"new\":" + json_quote(rotated->new_fingerprint) +
                    ",\"notified\":" + std::to_string(rotated->notified) + "}");
}

asio::awaitable<Result<app::RotationCheck>> check_rotations(Api& api, std::string relay_address) {
  net::RelayClient relay = relay_client(api, std::move(relay_address));
  co_return co_await app::apply_rotations(api.profile, relay);
}

// Re-pins contacts and moves their offline channels: under the contacts and offline locks.
asio::awaitable<Reply> post_rotate_check(Api& api, std::string body) {
  std::string relay = trimmed(body);
  if (relay.empty()) co_return json_fail("need a relay address");
  if (auto id = co_await own_identity(api); !id) co_return json_fail(id.error());
  auto contacts_guard = co_await take_lock(api.locks.contacts);
  auto offline_guard = co_await take_lock(api.locks.offline);
  auto work = check_rotations(api, std::move(relay));
  auto checking = on_workers(api, std::move(work));
  auto applied = co_await std::move(checking);
  if (!applied) co_return json_fail(applied.error());
  std::string out = "{\"applied\":[";
  bool first = true;
  for (const auto& a : applied->applied) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + json_quote(a.name) + ",\"new\":" + json_quote(a.new_fingerprint) + "}";
  }
  out += "]";
  // Present only when a contact's key announced several successors: the page shows each
  // warning as a key-change note.
  if (!applied->forked.empty()) {
    out += ",\"forked\":[";
    first = true;
    for (const auto& f : applied->forked) {
      if (!first) out += ',';
      first = false;
      std::string warning;
      for (const std::string& line : app::fork_warning_lines(f.name, f)) {
        if (!warning.empty()) warning += ' ';
        warning += line.substr(line.find_first_not_of(' '));
      }
      out += "{\"name\":" + json_quote(f.name) + ",\"warning\":" + json_quote(warning) + "}";
    }
    out += "]";
  }
  out += "}";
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

asio::awaitable<Status> probe_relay(Api& api, std::string relay_address) {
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

asio::awaitable<Result<std::string>> pending_invite(Api& api) { co_return app::current_invite(api.profile); }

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
  auto stored = app::stored_relay(api.profile);
  if (!stored || stored->empty()) return std::nullopt;
  return std::move(*stored);
}

asio::awaitable<app::AsyncLockGuard> take_lock(app::AsyncMutex& m) {
  co_await m.async_lock(asio::use_awaitable);
  co_return app::AsyncLockGuard(m);
}


net::RelayClient relay_client(const Api& api, std::string address) {
  return net::RelayClient(std::move(address), api.settings.relay_settings);
}

asio::awaitable<Result<Identity>> own_identity(Api& api) {
  auto guard = co_await take_lock(api.locks.identity);
  co_return store::load_or_create_identity(api.profile);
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
