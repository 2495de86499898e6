// The relay side of one-time prekeys: the owner publishes a fresh batch for a contact when few
// remain, and a sender takes one bundle from the contact's current or previous hour queue.
// Called with the contact's lock held; awaited one relay call at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "net/relay_client.h"
#include "quorlan/channel_record.h"
#include "quorlan/identity.h"
#include "quorlan/prekey.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::offline {

// When the channel holds 3 or fewer prekey secrets: generates 10, saves the channel (its error
// ends the flow before anything is published), then deposits each sealed bundle at the current
// hour's queue. Failed deposits are ignored.
boost::asio::awaitable<Status> replenish_prekeys(const profile::Profile& profile, OfflineChannel& channel,
                                                 const Identity& identity,
                                                 const PublicIdentity& contact_key, ByteView root,
                                                 const net::RelayClient& relay);

// Generates 10 whatever the store holds, saves the channel (its error ends the flow before
// anything is published), then deposits each sealed bundle at the current hour's queue; failed
// deposits are ignored. The first batch under a new identity key.
boost::asio::awaitable<Status> publish_prekey_batch(const profile::Profile& profile, OfflineChannel& channel,
                                                    const Identity& identity,
                                                    const PublicIdentity& contact_key, ByteView root,
                                                    const net::RelayClient& relay);

// Pulls the contact's queue of this hour, then of the previous one, and takes the first bundle
// that opens and is acceptable; the rest of that pull is dropped. A failed pull counts as empty.
// Hours and expiry are read from `clock`.
boost::asio::awaitable<std::optional<PrekeyBundle>> take_prekey(const Clock& clock, const PublicIdentity& contact_key,
                                                                ByteView root, const net::RelayClient& relay);

}  // namespace quorlan::offline
