// The relay side of one-time prekeys: the owner publishes a fresh batch for a contact when few
// remain or when its newest batch is from an earlier hour, and a sender takes one bundle from the
// contact's current or previous hour queue.
// Called with the contact's lock held; awaited one relay call at a time.
#pragma once

#include <optional>
#include <boost/asio/awaitable.hpp>

#include "net/relay_client.h"
#include "quorlan/channel_record.h"
#include "quorlan/identity.h"
#include "quorlan/prekey.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::app {

// Prekeys in a batch published only because the newest one is from an earlier hour. A sender's
// pull takes every bundle of an hour's queue (a reply holds some 48), so one send uses up a
// batch of any size up to that: one bundle serves as many sends as ten, for one proof of work
// instead of ten. Kept for their lifetime, hourly batches of one stay within the channel record's
// prekey limit (336 hours of them, plus the larger batches below).
inline constexpr std::size_t kPrekeyRefreshSize = 1;

// An app that stays open keeps each contact's prekeys in sight hour after hour (the upkeep of
// offline_upkeep), one contact at a time: contact `index` of `count`, in contact order, is due
// upkeep_second(index, count) seconds into each hour, evenly spread over the first
// kUpkeepSpreadSeconds so that even the last of them is done well within its hour. Senders look in
// this hour's queue and the previous one's, so a batch published at any time of each hour keeps
// the contact reachable without a gap.
inline constexpr std::uint64_t kUpkeepSpreadSeconds = 3000;
constexpr std::uint64_t upkeep_second(std::size_t index, std::size_t count) {
  return count == 0 ? 0 : static_cast<std::uint64_t>(index) * kUpkeepSpreadSeconds / count;
}

// The hour slot of the newest batch in the store (its secrets share the expiry set when it was
// published, kPrekeyLifetimeSeconds after), or nullopt for an empty store.
std::optional<std::uint64_t> newest_batch_hour(const PrekeyStore& store);

// Keeps a batch that senders find on the relay (they look in this hour's queue and the previous
// one's): with 3 or fewer secrets left, publishes 10; otherwise, when the newest batch is not from
// this hour (none yet, or the one of this hour was used and retired), publishes
// kPrekeyRefreshSize. Errors as publish_prekey_batch.
boost::asio::awaitable<Status> keep_prekeys_findable(const store::Profile& profile, OfflineChannel& channel,
                                                     const Identity& identity, const PublicIdentity& contact_key,
                                                     ByteView root, const net::RelayClient& relay);

// Generates `count` whatever the store holds (first dropping the secrets that expire soonest when
// the store would pass kPrekeyStoreLimit), saves the channel (its error ends the flow before
// anything is published), then deposits each sealed bundle at the current hour's queue; failed
// deposits are ignored. Also the first batch under a new identity key.
boost::asio::awaitable<Status> publish_prekey_batch(const store::Profile& profile, OfflineChannel& channel,
                                                    const Identity& identity, const PublicIdentity& contact_key,
                                                    ByteView root, const net::RelayClient& relay,
                                                    std::size_t count = kPrekeyBatchSize);

// Pulls the contact's queue of this hour, then of the previous one, and takes the first bundle
// that opens and is acceptable; the rest of that pull is dropped. A failed pull counts as empty.
// Hours and expiry are read from `clock`.
boost::asio::awaitable<std::optional<PrekeyBundle>> take_prekey(const platform::Clock& clock,
                                                                const PublicIdentity& contact_key, ByteView root,
                                                                const net::RelayClient& relay);

}  // namespace quorlan::app
