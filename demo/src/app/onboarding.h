// From an invite to a first message: the relay this profile uses (the environment's, else the
// one kept in its settings file), the check that a relay answers, and friend requests that wait
// for their acceptance. A contact added from an invite waits until the creator's acceptance is
// on the relay and verifies; messages written to it meanwhile are held on this side and sent
// once it has arrived. Nothing is printed. The Profile and RelayClient passed in must outlive the
// returned awaitables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "net/relay_client.h"
#include "quorlan/invite.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::app {

// The relay kept in the profile's settings ("" when none). Errors: settings read errors.
Result<std::string> stored_relay(const store::Profile& profile);
// Keeps `relay` (trimmed by the caller; "" forgets it). Errors: "relay address must be host:port",
// save errors.
Status store_relay(const store::Profile& profile, const std::string& relay);
// Asks the relay for a random token with a peek (proof of work included): success when it answers.
boost::asio::awaitable<Status> check_relay(const net::RelayClient& relay);

enum class AwaitState {
  None,         // not waiting for anything
  Waiting,      // the friend request is out, its acceptance not yet seen
  NotAccepted,  // no acceptance came within the request's lifetime
};
// Per contact identity key, the contacts that are not None. Errors: read errors.
Result<std::map<PublicIdentity, AwaitState>> await_states(const store::Profile& profile);

// Records a friend request sent for `invite` (replacing an earlier one to the same creator).
Status note_request_sent(const store::Profile& profile, const Invite& invite, const FriendRequest& request);

// True when a message to `contact_key` must stay here for now (still waiting for the acceptance,
// or earlier held messages not sent yet): `text` is then kept, after those.
Result<bool> hold_while_awaiting(const store::Profile& profile, const PublicIdentity& contact_key,
                                 const std::string& text);

// Drops what is kept for a contact that is forgotten.
Status forget_awaited(const store::Profile& profile, const PublicIdentity& contact_key);

struct SettledAcceptances {
  std::vector<std::string> accepted;  // names of contacts whose acceptance arrived in this run
  std::size_t released = 0;           // held messages sent in this run
};
// Peeks the acceptance of every waiting request still within its lifetime, marks those that
// verify, then sends the messages held for accepted contacts in order (without reduced-security
// sends: a contact without prekeys yet keeps them for the next run). Relay failures leave the
// records as they were. The caller serialises this with offline sends of the same profile.
// The queues the acceptances settle_acceptances looks for arrive in (friend requests still
// waiting and not expired). Errors: read and lock errors of the awaiting records.
Result<std::vector<relay::Token>> acceptance_tokens(const store::Profile& profile);

boost::asio::awaitable<Result<SettledAcceptances>> settle_acceptances(const store::Profile& profile,
                                                                      const net::RelayClient& relay);

}  // namespace quorlan::app
