#include "app/rotation.h"

#include <algorithm>
#include <optional>

#include "app/contact_lock.h"
#include "app/prekeys.h"
#include "quorlan/crypto.h"
#include "quorlan/migration.h"
#include "store/channel_store.h"
#include "store/next_identity.h"

namespace quorlan::app {
namespace {

using app::AsyncLockGuard;
using store::ChannelFileLock;

// The contact locks of the keys involved, taken in key order so that two runs never wait on
// each other crosswise.
boost::asio::awaitable<std::vector<AsyncLockGuard>> lock_keys(PublicIdentity a, PublicIdentity b) {
  if (b < a) std::swap(a, b);
  std::vector<AsyncLockGuard> guards;
  AsyncLockGuard first = co_await app::lock_contact(a);
  guards.push_back(std::move(first));
  if (b != a) {
    AsyncLockGuard second = co_await app::lock_contact(b);
    guards.push_back(std::move(second));
  }
  co_return guards;
}

bool key_still_pinned(const ContactMap& contacts, const PublicIdentity& key) {
  return std::any_of(contacts.begin(), contacts.end(),
                     [&](const auto& entry) { return entry.second.identity_key == key; });
}

}  // namespace

boost::asio::awaitable<Result<RotationOutcome>> rotate_identity(const store::Profile& profile,
                                                                const net::RelayClient& relay) {
  auto old_identity = store::load_or_create_identity(profile);
  if (!old_identity) co_return fail(old_identity.error());
  const PublicIdentity old_key = old_identity->public_key;

  auto saved = store::load_next_identity(profile);
  if (!saved) co_return fail(saved.error());
  std::optional<Identity> next = std::move(*saved);
  if (next && next->public_key == old_key) {
    // A finished rotation whose file could not be removed: this run is a new rotation.
    if (auto st = store::remove_next_identity(profile); !st) co_return fail(st.error());
    next.reset();
  }
  RotationOutcome outcome;
  outcome.resumed = next.has_value();
  if (!next) {
    next.emplace(generate_identity());
    // On disk before any contact hears of it.
    if (auto st = store::save_next_identity(profile, *next); !st) co_return fail(st.error());
  }
  const PublicIdentity new_key = next->public_key;
  const MigrationRecord record = make_migration_record(*old_identity, *next);

  auto contacts = store::load_contacts(profile);
  if (!contacts) co_return fail(contacts.error());
  for (const auto& [name, contact] : *contacts) {
    if (!contact.pairwise_root) continue;
    const ByteView root = contact.pairwise_root->view();
    Nonce nonce;
    if (auto drawn = try_random_fill(nonce); !drawn) co_return fail(drawn.error().wrap("rng"));
    const Key32 key = migration_key(root, old_key);
    const relay::Token token = migration_token(root, old_key);
    const Bytes blob = seal_migration_blob_from(key, nonce, record);
    Status deposited = co_await relay.deposit(token, blob);
    if (!deposited) co_return fail(deposited.error());
    ++outcome.notified;
  }

  // Every contact holds the announcement: the new key is taken on. The channels move first (a
  // run that stops after this resumes and moves them again from the files still in use).
  for (const auto& [name, contact] : *contacts) {
    if (!contact.pairwise_root) continue;
    const PublicIdentity contact_key = contact.identity_key;
    auto guard = co_await app::lock_contact(contact_key);
    auto from = ChannelFileLock::acquire(profile, old_key, contact_key);
    if (!from) co_return fail(from.error());
    auto to = ChannelFileLock::acquire(profile, new_key, contact_key);
    if (!to) co_return fail(to.error());
    if (auto st =
            store::move_channel(profile, old_key, contact_key, new_key, contact_key, contact.pairwise_root->view());
        !st) {
      co_return fail(st.error());
    }
  }
  if (auto st = store::replace_identity(profile, *next); !st) co_return fail(st.error());
  // Left behind, the file names the identity now in use, and the next rotation removes it.
  (void)store::remove_next_identity(profile);

  for (const auto& [name, contact] : *contacts) {
    if (!contact.pairwise_root) continue;
    const PublicIdentity contact_key = contact.identity_key;
    const ByteView root = contact.pairwise_root->view();
    auto guard = co_await app::lock_contact(contact_key);
    // The previous files are no longer read; their secrets have moved on.
    if (auto from = ChannelFileLock::acquire(profile, old_key, contact_key)) {
      (void)store::remove_channel(profile, old_key, contact_key);
    }
    // The contact looks for prekeys under the new key from now on: the first batch goes out
    // now rather than at the next poll. A failure here only delays it to a later poll.
    auto to = ChannelFileLock::acquire(profile, new_key, contact_key);
    if (!to) continue;
    auto channel = store::load_channel(profile, new_key, contact_key, root, profile.clock().now_seconds());
    if (!channel) continue;
    (void)co_await app::publish_prekey_batch(profile, *channel, *next, contact_key, root, relay);
  }
  outcome.new_fingerprint = fingerprint(new_key);
  co_return outcome;
}

std::vector<std::string> fork_warning_lines(const std::string& shown_name, const ForkedRotation& forked) {
  return {"⚠️  WARNING: the old identity key of '" + shown_name +
              "' announced two different new keys — it may have been stolen!",
          "     kept the pinned key " + forked.pinned_fingerprint + ", no longer verified; nothing was re-pinned.",
          "     Verify '" + shown_name + "' in person before trusting them again."};
}

boost::asio::awaitable<Result<RotationCheck>> apply_rotations(const store::Profile& profile,
                                                              const net::RelayClient& relay) {
  auto identity = store::load_or_create_identity(profile);
  if (!identity) co_return fail(identity.error());
  const PublicIdentity own_key = identity->public_key;
  auto contacts = store::load_contacts(profile);
  if (!contacts) co_return fail(contacts.error());

  // What each contact's pinned key announced: one successor is a rotation, two or more a fork.
  struct Announced {
    std::string name;
    PublicIdentity old_key;
    std::vector<PublicIdentity> new_keys;  // distinct, in relay order
  };
  std::vector<Announced> announced;
  for (const auto& [name, contact] : *contacts) {
    if (!contact.pairwise_root) continue;
    const ByteView root = contact.pairwise_root->view();
    const relay::Token token = migration_token(root, contact.identity_key);
    auto blobs = co_await relay.peek(token);
    if (!blobs) co_return fail(blobs.error());
    const Key32 key = migration_key(root, contact.identity_key);
    Announced a{name, contact.identity_key, {}};
    for (const Bytes& blob : *blobs) {
      auto record = open_migration_blob(key, blob);
      if (!record) continue;
      auto new_key = verify_migration_record(*record, contact.identity_key);
      // The same announcement twice (a rotation resumed after a failed deposit) is one.
      if (new_key && std::find(a.new_keys.begin(), a.new_keys.end(), *new_key) == a.new_keys.end()) {
        a.new_keys.push_back(*new_key);
      }
    }
    if (!a.new_keys.empty()) announced.push_back(std::move(a));
  }

  RotationCheck check;
  for (const Announced& a : announced) {
    if (a.new_keys.size() > 1) {
      // Only a holder of the old secret can sign an announcement, and its owner announces one
      // successor: two mean someone else holds it too. Neither is taken; the pin stays and is no
      // longer trusted as verified.
      auto guard = co_await app::lock_contact(a.old_key);
      auto current = store::load_contacts(profile);
      if (!current) co_return fail(current.error());
      auto it = current->find(a.name);
      if (it == current->end() || it->second.identity_key != a.old_key) continue;
      if (it->second.verified) {
        it->second.verified = false;
        if (auto st = store::save_contacts(profile, *current); !st) co_return fail(st.error());
      }
      check.forked.push_back({a.name, fingerprint(a.old_key)});
      continue;
    }
    const PublicIdentity& new_key = a.new_keys.front();
    auto guards = co_await lock_keys(a.old_key, new_key);
    // Read under the locks: the list that is rewritten is the one now on disk, and only a contact
    // still pinned to the announcing key moves (a name re-pinned or removed meanwhile stays).
    auto current = store::load_contacts(profile);
    if (!current) co_return fail(current.error());
    auto it = current->find(a.name);
    if (it == current->end() || it->second.identity_key != a.old_key || !it->second.pairwise_root) continue;
    Contact& contact = it->second;
    {
      auto from = ChannelFileLock::acquire(profile, own_key, a.old_key);
      if (!from) co_return fail(from.error());
      auto to = ChannelFileLock::acquire(profile, own_key, new_key);
      if (!to) co_return fail(to.error());
      if (auto st = store::move_channel(profile, own_key, a.old_key, own_key, new_key, contact.pairwise_root->view());
          !st) {
        co_return fail(st.error());
      }
      contact.identity_key = new_key;
      if (auto st = store::save_contacts(profile, *current); !st) co_return fail(st.error());
      // No longer read once no name pins the previous key; its secrets have moved on.
      if (!key_still_pinned(*current, a.old_key)) (void)store::remove_channel(profile, own_key, a.old_key);
    }
    check.applied.push_back({a.name, fingerprint(new_key)});
  }
  co_return check;
}

}  // namespace quorlan::app
