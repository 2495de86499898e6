// Identity rotation: rotate_identity replaces the own identity key by a new one and announces the
// change to every contact with a pairwise root; apply_rotations re-pins contacts whose pinned key
// announced one successor and refuses contacts whose key announced several. Values only, nothing
// printed.
//
// A rotation never loses an announced key: the new identity is saved (sealed, beside the current
// one) before the first contact hears of it. A run cut short by a failed deposit leaves that key
// saved and the old identity in use; the next run announces the same key to every contact again,
// and only once every contact holds the announcement does the new identity replace the old one.
//
// Offline channels follow the keys: each direction of a channel is derived from its sender's
// key, so on either side the direction of the unchanged key goes on and the rotated one starts
// afresh (see carry_channel_over). The Profile and the RelayClient must outlive the awaitables.
#pragma once

#include <string>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "net/relay_client.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::app {

struct RotationOutcome {
  std::string new_fingerprint;
  std::size_t notified = 0;  // contacts with a pairwise root, each now holding the announcement
  bool resumed = false;      // an earlier run had announced this key already
};

// Errors: profile read errors, "cannot save <path>: <reason>" (the announced identity before any
// deposit; the channel files and the identity file after them), "rng: <reason>", relay errors.
// After a failed deposit the identity is unchanged and the next run resumes.
boost::asio::awaitable<Result<RotationOutcome>> rotate_identity(const store::Profile& profile,
                                                                const net::RelayClient& relay);

struct AppliedRotation {
  std::string name;
  std::string new_fingerprint;
};

// A contact whose pinned key announced two or more different new keys.
struct ForkedRotation {
  std::string name;
  std::string pinned_fingerprint;  // the key that stays pinned
};

struct RotationCheck {
  std::vector<AppliedRotation> applied;
  std::vector<ForkedRotation> forked;
};

// Peeks every contact's announcement token (the first relay error ends the run before anything
// is applied). A contact whose pinned key announced exactly one new key is re-pinned to it,
// keeping its verified mark and root, under the contact's lock, and only while it is still
// pinned to the announcing key. A contact whose pinned key announced different new keys keeps
// its pin, loses its verified mark and is listed as forked. Announcements of the key already
// pinned are not applied again. Errors: profile read errors, relay errors, save errors.
// The warning about a forked contact, one line each, naming the contact as `shown_name`.
std::vector<std::string> fork_warning_lines(const std::string& shown_name, const ForkedRotation& forked);

boost::asio::awaitable<Result<RotationCheck>> apply_rotations(const store::Profile& profile,
                                                              const net::RelayClient& relay);

}  // namespace quorlan::app
