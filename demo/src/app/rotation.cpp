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

using offline::AsyncLockGuard;
using offline::ChannelFileLock;

// The contact locks of the keys involved, taken in key order so that two runs never wait on
// each other crosswise.
boost::asio::awaitable<std::vector<AsyncLockGuard>> lock_keys(PublicIdentity a, PublicIdentity b) {
  if (b < a) std::swap(a, b);
  std::vector<AsyncLockGuard> guards;
  AsyncLockGuard first = co_await offline::lock_contact(a);
  guards.push_back(std::move(first));
  if (b != a) {
    AsyncLockGuard second = co_await offline::lock_contact(b);
    guards.push_back(std::move(second));
  }
  co_return guards;
}

bool key_still_pinned(const ContactMap& contacts, const PublicIdentity& key) {
  return std::any_of(contacts.begin(), contacts.end(), [&](const auto& entry) { return entry.second.identity_key == key; });
}

}  // namespace

boost::asio::awaitable<Result<RotationOutcome>> rotate_identity(const profile::Profile& profile,
                                                                const net::RelayClient& relay) {
  auto old_identity = profile::load_or_create_identity(profile);
  if (!old_identity) co_return fail(old_identity.error());
  const PublicIdentity old_key = old_identity->public_key;

  auto saved = profile::load_next_identity(profile);
  if (!saved) co_return fail(saved.error());
  std::optional<Identity> next = std::move(*saved);
  if (next && next->public_key == old_key) {
    // A finished rotation whose file could not be removed: this run is a new rotation.
    if (auto st = profile::remove_next_identity(profile); !st) co_return fail(st.error());
    next.reset();
  }
  RotationOutcome outcome;
  outcome.resumed = next.has_value();
  if (!next) {
    next.emplace(generate_identity());
    // On disk before any contact hears of it.
    if (auto st = profile::save_next_identity(profile, *next); !st) co_return fail(st.error());
  }
  const PublicIdentity new_key = next->public_key;
  const MigrationRecord record = make_migration_record(*old_identity, *next);

  auto contacts = profile::load_contacts(profile);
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
    auto guard = co_await offline::lock_contact(contact_key);
    auto from = ChannelFileLock::acquire(profile, old_key, contact_key);
    if (!from) co_return fail(from.error());
    auto to = ChannelFileLock::acquire(profile, new_key, contact_key);
    if (!to) co_return fail(to.error());
    if (auto st = offline::move_channel(profile, old_key, contact_key, new_key, contact_key,
                                        contact.pairwise_root->view());
        !st) {
      co_return fail(st.error());
    }
  }
  if (auto st = profile::replace_identity(profile, *next); !st) co_return fail(st.error());
  // Left behind, the file names the identity now in use, and the next rotation removes it.
  (void)profile::remove_next_identity(profile);

  for (const auto& [name, contact] : *contacts) {
    if (!contact.pairwise_root) continue;
    const PublicIdentity contact_key = contact.identity_key;
    const ByteView root = contact.pairwise_root->view();
    auto guard = co_await offline::lock_contact(contact_key);
    // The previous files are no longer read; their secrets have moved on.
    if (auto from = ChannelFileLock::acquire(profile, old_key, contact_key)) {
      (void)offline::remove_channel(profile, old_key, contact_key);
    }
    // The contact looks for prekeys under the new key from now on: the first batch goes out
    // now rather than at the next poll. A failure here only delays it to a later poll.
    auto to = ChannelFileLock::acquire(profile, new_key, contact_key);
    if (!to) continue;
    auto channel = offline::load_channel(profile, new_key, contact_key, root, profile.clock().now_seconds());
    if (!channel) continue;
    (void)co_await offline::publish_prekey_batch(profile, *channel, *next, contact_key, root, relay);
  }
  outcome.new_fingerprint = fingerprint(new_key);
  co_return outcome;
}

boost::asio::awaitable<Result<std::vector<AppliedRotation>>> apply_rotations(const profile::Profile& profile,
                                                                           const net::RelayClient& relay) {
  auto identity = profile::load_or_create_identity(profile);
  if (!identity) co_return fail(identity.error());
  const PublicIdentity own_key = identity->public_key;
  auto contacts = profile::load_contacts(profile);
  if (!contacts) co_return fail(contacts.error());

  struct Announced {
    std::string name;
    PublicIdentity new_key;
  };
  std::vector<Announced> announced;
  for (const auto& [name, contact] : *contacts) {
    if (!contact.pairwise_root) continue;
    const ByteView root = contact.pairwise_root->view();
    const relay::Token token = migration_token(root, contact.identity_key);
    auto blobs = co_await relay.peek(token);
    if (!blobs) co_return fail(blobs.error());
    const Key32 key = migration_key(root, contact.identity_key);
    for (const Bytes& blob : *blobs) {
      auto record = open_migration_blob(key, blob);
      if (!record) continue;
      if (auto new_key = verify_migration_record(*record, contact.identity_key)) {
        announced.push_back({name, *new_key});
      }
    }
  }

  std::vector<AppliedRotation> applied;
  for (const Announced& a : announced) {
    auto before = profile::load_contacts(profile);
    if (!before) co_return fail(before.error());
    auto seen = before->find(a.name);
    // A name no longer there is skipped; the same announcement twice (a rotation resumed after
    // a failed deposit) is applied once.
    if (seen == before->end() || seen->second.identity_key == a.new_key) continue;
    const PublicIdentity previous = seen->second.identity_key;
    auto guards = co_await lock_keys(previous, a.new_key);
    // Read again under the locks: the list that is rewritten is the one now on disk.
    auto current = profile::load_contacts(profile);
    if (!current) co_return fail(current.error());
    auto it = current->find(a.name);
    if (it == current->end() || it->second.identity_key != previous || !it->second.pairwise_root) continue;
    Contact& contact = it->second;
    {
      auto from = ChannelFileLock::acquire(profile, own_key, previous);
      if (!from) co_return fail(from.error());
      auto to = ChannelFileLock::acquire(profile, own_key, a.new_key);
      if (!to) co_return fail(to.error());
      if (auto st = offline::move_channel(profile, own_key, previous, own_key, a.new_key,
                                          contact.pairwise_root->view());
          !st) {
        co_return fail(st.error());
      }
      contact.identity_key = a.new_key;
      if (auto st = profile::save_contacts(profile, *current); !st) co_return fail(st.error());
      // No longer read once no name pins the previous key; its secrets have moved on.
      if (!key_still_pinned(*current, previous)) (void)offline::remove_channel(profile, own_key, previous);
    }
    applied.push_back({a.name, fingerprint(a.new_key)});
  }
  co_return applied;
}

}  // namespace quorlan::app
