// Invites as operations: create one (its secret half is kept in the profile's pending-invites
// file), use one (pin its creator and deposit a friend request), and accept the friend requests
// that arrived for this profile's pending invites. An invite is single-use: the first request that
// verifies is accepted, and once its acceptance is on the relay the invite is retired.
// Nothing is printed; the outcomes carry what a front end shows. The Profile and the RelayClient
// passed in must outlive the returned awaitables.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "net/relay_client.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::app {

// The invite text (2688 hex digits), returned only once its secret half is saved.
// Errors: identity and pending-invites read errors, "cannot lock <path>: <reason>",
// "cannot save <path>: <reason>".
Result<std::string> invite_create(const store::Profile& profile);

// The oldest pending invite's text, creating one only when none is pending (opening the invite
// view shows the invite not used yet instead of piling up new ones). Errors as invite_create.
Result<std::string> current_invite(const store::Profile& profile);

struct InviteRequested {
  std::string creator_fingerprint;
  std::string safety_number;
  store::PinOutcome pin;  // the creator is pinned before the request is sent
  // A newly pinned creator waits for its acceptance (see app/onboarding.h); the record of the
  // request may fail to save, which leaves the contact usable as before.
  Status awaiting;
  // The deposit of the friend request: on failure the creator stays pinned.
  Status sent;
};
// Errors: "invite is not valid hex", "malformed invite", "invalid invite (bad prekey signature —
// wrong/forged invite)", identity and contacts read and save errors.
boost::asio::awaitable<Result<InviteRequested>> invite_request(const store::Profile& profile,
                                                               const net::RelayClient& relay, std::string text,
                                                               std::string name);

struct AcceptedRequest {
  std::string name;  // the requester's fingerprint, under which it is pinned
  std::string safety_number;
  store::PinOutcome pin;
};

struct InviteAcceptRun {
  bool no_pending = false;                // the profile holds no pending invites at all
  std::vector<AcceptedRequest> accepted;  // in pending order; each acceptance is on the relay
  // The relay or file error that ended the run early; what was accepted before it stays accepted
  // (and its invite retired).
  Status status;
  // Set when the run ended at the acceptance deposit: pinned, but its invite stays pending.
  std::optional<AcceptedRequest> undelivered;
};
// Errors (before anything was pinned): identity and pending-invites read errors, a lock error.
boost::asio::awaitable<Result<InviteAcceptRun>> invite_accept(const store::Profile& profile,
                                                              const net::RelayClient& relay);

// The queues friend requests for this profile's pending invites arrive in (what invite_accept
// looks at). Errors: pending-invites read and lock errors.
Result<std::vector<relay::Token>> invite_request_tokens(const store::Profile& profile);

}  // namespace quorlan::app
