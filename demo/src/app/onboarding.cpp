/*
 * Tracks friend requests sent from invites, holds the texts written to those contacts until their
 * acceptance verifies, and reads or sets the relay to use. Changes to the awaiting records go
 * through update_awaiting, one load, change and save under the file lock. note_request_sent opens
 * a record, hold_while_awaiting queues text in it, and settle_acceptances asks the relay, marks
 * the record accepted, sends the queue and erases it. Network calls run without the lock, so
 * settle_acceptances matches its findings by creator key against the records as they stand
 * afterwards.
 */
#include "app/onboarding.h"

#include <algorithm>

#include "app/offline.h"
#include "net/address.h"
#include "quorlan/crypto.h"
#include "store/onboarding_store.h"

namespace quorlan::app {
namespace {

using store::load_awaiting;
using store::lock_awaiting;
using store::save_awaiting;

// The bound is inclusive: a request sent at second 1000 has expired once the clock reads exactly
// 1000 + kFriendRequestLifetime.
bool expired(const AwaitedAcceptance& r, std::uint64_t now) { return now >= r.sent_at + kFriendRequestLifetime; }

// Runs `change` on the stored records under the file lock and saves them when it returns true.
template <typename F>
Status update_awaiting(const store::Profile& profile, F change) {
  // Held until return, so no other holder of this lock can write between the load and the save.
  auto lock = lock_awaiting(profile);
  if (!lock) return fail(lock.error());
  auto records = load_awaiting(profile);
  if (!records) return fail(records.error());
  // A false from `change` counts as success and leaves the file unwritten, so edits made before
  // returning false are lost.
  if (!change(*records)) return {};
  return save_awaiting(profile, *records);
}

std::vector<AwaitedAcceptance>::iterator find_creator(std::vector<AwaitedAcceptance>& records,
                                                      const PublicIdentity& key) {
  return std::ranges::find_if(records, [&](const AwaitedAcceptance& r) { return r.invite.creator_key == key; });
}

}  // namespace

Result<std::string> stored_relay(const store::Profile& profile) {
  auto settings = store::load_settings(profile);
  if (!settings) return fail(settings.error());
  return std::move(settings->relay);
}

Status store_relay(const store::Profile& profile, const std::string& relay) {
  // The round trip through serialize_settings and parse_settings refuses a value that could be
  // written but not read back. An empty relay skips these checks because it clears the setting.
  if (!relay.empty() && (relay.size() > kMaxRelaySetting || !net::split_host_port(relay) ||
                         !parse_settings(serialize_settings({relay})))) {
    return fail("relay address must be host:port");
  }
  auto settings = store::load_settings(profile);
  if (!settings) return fail(settings.error());
  settings->relay = relay;
  return store::save_settings(profile, *settings);
}

boost::asio::awaitable<Status> check_relay(const net::RelayClient& relay) {
  ByteArray<32> probe_bytes{};
  // A fresh random token names a queue nobody is expected to use, so the probe tells only whether
  // the relay replies; what the queue holds is ignored.
  random_fill(probe_bytes);
  const relay::Token probe(probe_bytes);
  auto answer = co_await relay.peek(probe);
  if (!answer) co_return fail(answer.error());
  co_return Status{};
}

Result<std::map<PublicIdentity, AwaitState>> await_states(const store::Profile& profile) {
  auto records = load_awaiting(profile);
  if (!records) return fail(records.error());
  const std::uint64_t now = profile.clock().now_seconds();
  std::map<PublicIdentity, AwaitState> out;
  for (const auto& r : *records) {
    // Accepted records are left out even while they still hold unsent text, so absence from the
    // map does not mean that nothing is queued.
    if (r.accepted) continue;
    out[r.invite.creator_key] = expired(r, now) ? AwaitState::NotAccepted : AwaitState::Waiting;
  }
  return out;
}

Status note_request_sent(const store::Profile& profile, const Invite& invite, const FriendRequest& request) {
  const std::uint64_t now = profile.clock().now_seconds();
  return update_awaiting(profile, [&](std::vector<AwaitedAcceptance>& records) {
    auto it = find_creator(records, invite.creator_key);
    if (it == records.end()) {
      records.push_back(AwaitedAcceptance{invite.copy(), request, now, false, {}});
    } else {
      // Invite and request are replaced together because verify_invite_acceptance checks an
      // acceptance against both. The new sent_at restarts the lifetime, so an expired request
      // counts as waiting again.
      it->invite = invite.copy();
      it->request = request;
      it->sent_at = now;
      it->accepted = false;  // held messages stay, in order
    }
    return true;
  });
}

Result<bool> hold_while_awaiting(const store::Profile& profile, const PublicIdentity& contact_key,
                                 const std::string& text) {
  // Most sends are to contacts that wait for nothing: a look without the lock settles those.
  auto peek = load_awaiting(profile);
  if (!peek) return fail(peek.error());
  // A miss here is final, but a hit is only a hint: the record may change before the lock is
  // taken, so the lookup is repeated inside the update.
  if (find_creator(*peek, contact_key) == peek->end()) return false;
  bool held = false;
  auto st = update_awaiting(profile, [&](std::vector<AwaitedAcceptance>& records) {
    auto it = find_creator(records, contact_key);
    // An accepted record with an empty queue lets the caller send directly. With texts still
    // queued, the new one must line up behind them or it would overtake them. Expiry is not looked
    // at, so text for an expired request is held too.
    if (it == records.end() || (it->accepted && it->held.empty())) return false;
    it->held.push_back(text);
    held = true;
    return true;
  });
  // Checked before `held`, which is already true when the save fails; the text is reported as kept
  // only once it is on disk.
  if (!st) return fail(st.error());
  return held;
}

Status forget_awaited(const store::Profile& profile, const PublicIdentity& contact_key) {
  return update_awaiting(profile, [&](std::vector<AwaitedAcceptance>& records) {
    // Queued texts go with the record. With no match the count is 0, and the file is not
    // rewritten.
    return std::erase_if(records, [&](const AwaitedAcceptance& r) { return r.invite.creator_key == contact_key; }) > 0;
  });
}

Result<std::vector<relay::Token>> acceptance_tokens(const store::Profile& profile) {
  auto lock = lock_awaiting(profile);
  if (!lock) return fail(lock.error());
  auto loaded = load_awaiting(profile);
  if (!loaded) return fail(loaded.error());
  const std::uint64_t now = profile.clock().now_seconds();
  std::vector<relay::Token> out;
  for (const auto& r : *loaded) {
    // Must select the same records as the peek loop in settle_acceptances, or the tokens would not
    // match the queues it looks in.
    if (!r.accepted && !expired(r, now)) out.push_back(invite_acceptance_token(r.invite.invite_secret));
  }
  return out;
}

boost::asio::awaitable<Result<SettledAcceptances>> settle_acceptances(const store::Profile& profile,
                                                                      const net::RelayClient& relay) {
  SettledAcceptances out;
  std::vector<AwaitedAcceptance> records;
  {
    auto lock = lock_awaiting(profile);
    if (!lock) co_return fail(lock.error());
    auto loaded = load_awaiting(profile);
    if (!loaded) co_return fail(loaded.error());
    // A snapshot: the lock ends with this block, and the records on disk may change during the
    // relay calls below.
    records = std::move(*loaded);
  }
  if (records.empty()) co_return out;
  auto contacts = store::load_contacts(profile);
  if (!contacts) co_return fail(contacts.error());
  auto name_of = [&](const PublicIdentity& key) -> std::optional<std::string> {
    for (const auto& [name, c] : *contacts) {
      if (c.identity_key == key) return name;
    }
    return std::nullopt;
  };

  // Relay calls are made without the file lock; the results are merged into the file as it is then.
  const std::uint64_t now = profile.clock().now_seconds();
  std::vector<PublicIdentity> verified;
  for (const auto& r : records) {
    if (r.accepted || expired(r, now)) continue;
    const Key32 seal = invite_seal_key(r.invite.invite_secret);
    auto blobs = co_await relay.peek(invite_acceptance_token(r.invite.invite_secret));
    // A failed peek skips only this request, which stays waiting for a later run.
    if (!blobs) continue;
    for (const Bytes& blob : *blobs) {
      auto acceptance = open_invite_acceptance(seal, blob);
      if (acceptance && verify_invite_acceptance(r.invite, r.request, *acceptance)) {
        verified.push_back(r.invite.creator_key);
        if (auto name = name_of(r.invite.creator_key)) out.accepted.push_back(*name);
        // One verified acceptance is enough; going on could list the same contact twice.
        break;
      }
    }
  }

  // Takes the held messages of accepted contacts out; those not sent go back in front.
  std::vector<std::pair<PublicIdentity, std::vector<std::string>>> to_send;
  auto taken = update_awaiting(profile, [&](std::vector<AwaitedAcceptance>& current) {
    bool changed = false;
    for (auto& r : current) {
      if (std::ranges::find(verified, r.invite.creator_key) != verified.end() && !r.accepted) {
        r.accepted = true;
        changed = true;
      }
      // Also picks up contacts accepted in an earlier run whose texts could not all be sent then.
      if (r.accepted && !r.held.empty()) {
        to_send.emplace_back(r.invite.creator_key, std::move(r.held));
        r.held.clear();
        changed = true;
      }
    }
    // An accepted record with nothing held has done its work; those being sent stay until then.
    changed |= std::erase_if(current, [&](const AwaitedAcceptance& r) {
                 // Records in to_send must outlast the sends, because the final update puts unsent
                 // texts back into them and drops those it finds no record for.
                 return r.accepted && r.held.empty() &&
                        std::ranges::none_of(to_send, [&](const auto& s) { return s.first == r.invite.creator_key; });
               }) > 0;
    return changed;
  });
  if (!taken) co_return fail(taken.error());
  if (to_send.empty()) co_return out;

  std::vector<std::pair<PublicIdentity, std::vector<std::string>>> unsent;
  for (auto& [key, held] : to_send) {
    std::size_t sent = 0;
    // A key that no contact has any more leaves `sent` at 0, so its whole queue goes back.
    if (auto name = name_of(key)) {
      for (; sent < held.size(); ++sent) {
        auto sending = app::offline_send(profile, relay, *name, held[sent], false);
        auto done = co_await std::move(sending);
        // Stops at the first failure to keep the order. With {a, b, c} and b failing, `sent` is 1,
        // `released` grows by 1, and {b, c} goes back.
        if (!done) break;
        ++out.released;
      }
    }
    if (sent < held.size()) {
      unsent.emplace_back(
          key, std::vector<std::string>(std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(sent)),
                                        std::make_move_iterator(held.end())));
    }
  }
  auto kept = update_awaiting(profile, [&](std::vector<AwaitedAcceptance>& current) {
    for (auto& [key, rest] : unsent) {
      auto it = find_creator(current, key);
      // Goes in front of texts queued during the sends, which are newer: {b, c} put back into {d}
      // gives {b, c, d}.
      if (it != current.end()) it->held.insert(it->held.begin(), rest.begin(), rest.end());
    }
    // Now that the sends are over, accepted records with an empty queue can go; those that got
    // texts back stay for the next run.
    std::erase_if(current, [](const AwaitedAcceptance& r) { return r.accepted && r.held.empty(); });
    return true;
  });
  if (!kept) co_return fail(kept.error());
  co_return out;
}

}  // namespace quorlan::app
