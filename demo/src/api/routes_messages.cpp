// The routes of histories, offline messages, invites and rotation.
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

static asio::awaitable<Result<app::SendOutcome>> send_offline(Api& api, std::string relay_address, std::string contact,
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
static asio::awaitable<Result<app::PollOutcome>> poll_offline(Api& api, std::string relay_address) {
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
static asio::awaitable<Result<std::string>> create_invite(Api& api) { co_return app::invite_create(api.profile); }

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

static asio::awaitable<Result<app::InviteRequested>> request_invite(Api& api, std::string relay_address,
                                                                    std::string text, std::string name) {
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

static asio::awaitable<Result<app::InviteAcceptRun>> accept_invites(Api& api, std::string relay_address) {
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

static asio::awaitable<Result<app::RotationOutcome>> rotate(Api& api, std::string relay_address) {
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

static asio::awaitable<Result<app::RotationCheck>> check_rotations(Api& api, std::string relay_address) {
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

}  // namespace quorlan::api
