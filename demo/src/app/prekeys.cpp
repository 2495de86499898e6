#include "app/prekeys.h"

#include "store/channel_store.h"

namespace quorlan::app {

namespace {

// Drops the secrets that expire soonest until `count` more fit within kPrekeyStoreLimit: a record
// with more could not be read back.
void make_room(PrekeyStore& store, std::size_t count) {
  while (!store.empty() && store.size() + count > kPrekeyStoreLimit) {
    auto soonest = store.begin();
    for (auto it = store.begin(); it != store.end(); ++it) {
      if (it->second.expires_at < soonest->second.expires_at) soonest = it;
    }
    const PrekeyId id = soonest->first;
    store.remove(id);
  }
}

}  // namespace

std::optional<std::uint64_t> newest_batch_hour(const PrekeyStore& store) {
  std::optional<std::uint64_t> newest;
  for (const auto& [id, secret] : store) {
    if (!newest || secret.expires_at > *newest) newest = secret.expires_at;
  }
  if (!newest) return std::nullopt;
  return (*newest > kPrekeyLifetimeSeconds ? *newest - kPrekeyLifetimeSeconds : 0) / 3600;
}

boost::asio::awaitable<Status> keep_prekeys_findable(const store::Profile& profile, OfflineChannel& channel,
                                                     const Identity& identity, const PublicIdentity& contact_key,
                                                     ByteView root, const net::RelayClient& relay) {
  const PrekeyStore& store = channel.receiving.prekeys;
  std::size_t count = kPrekeyRefreshSize;
  if (store.size() <= kPrekeyReplenishThreshold) {
    count = kPrekeyBatchSize;
  } else if (newest_batch_hour(store) == profile.clock().hour_slot()) {
    co_return Status{};
  }
  Status st = co_await publish_prekey_batch(profile, channel, identity, contact_key, root, relay, count);
  co_return st;
}

boost::asio::awaitable<Status> publish_prekey_batch(const store::Profile& profile, OfflineChannel& channel,
                                                    const Identity& identity, const PublicIdentity& contact_key,
                                                    ByteView root, const net::RelayClient& relay, std::size_t count) {
  const std::uint64_t expires_at = profile.clock().now_seconds() + kPrekeyLifetimeSeconds;
  make_room(channel.receiving.prekeys, count);
  std::vector<PrekeyBundle> bundles = generate_prekeys(channel.receiving.prekeys, identity, count, expires_at);
  // The secrets are on disk before any bundle leaves the machine.
  if (auto saved = save_channel(profile, channel, identity.public_key, contact_key); !saved) co_return saved;
  Key32 seal_key = prekey_seal_key(root, identity.public_key);
  const relay::Token location(prekey_location(root, identity.public_key, profile.clock().hour_slot()));
  for (const PrekeyBundle& b : bundles) {
    // Named locals: g++ 12 mishandles temporaries inside co_await expressions.
    const Bytes sealed = seal_bundle(seal_key, b);
    (void)co_await relay.deposit(location, sealed);
  }
  co_return Status{};
}

boost::asio::awaitable<std::optional<PrekeyBundle>> take_prekey(const platform::Clock& clock,
                                                                const PublicIdentity& contact_key, ByteView root,
                                                                const net::RelayClient& relay) {
  Key32 seal_key = prekey_seal_key(root, contact_key);
  const std::uint64_t hour = clock.hour_slot();
  std::vector<std::uint64_t> hours{hour};
  if (hour > 0) hours.push_back(hour - 1);
  for (std::uint64_t h : hours) {
    // One usable bundle is enough; the slot is pulled again only while the replies so far held
    // none and the relay said more wait, so bundles never reached stay queued for later senders.
    const relay::Token location(prekey_location(root, contact_key, h));
    for (int i = 0; i < net::RelayClient::kMaxPullsPerToken; ++i) {
      auto list = co_await relay.pull_list(location);
      if (!list) break;
      for (const Bytes& blob : list->blobs) {
        auto bundle = open_bundle(seal_key, blob);
        if (bundle && bundle_is_acceptable(*bundle, contact_key, clock.now_seconds())) co_return bundle;
      }
      if (!list->more_waiting()) break;
    }
  }
  co_return std::nullopt;
}

}  // namespace quorlan::app
