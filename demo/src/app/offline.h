// Store-and-forward messages to pinned contacts: offline_send seals one message into the
// contact's channel and deposits every pending envelope; offline_poll flushes outboxes, keeps a
// batch of prekeys in the senders' sight and opens what every contact left since the last poll.
// Each channel is worked on under the contact's lock and the channel's file lock.
// The Profile and the RelayClient passed in must outlive the returned awaitables.
#pragma once

#include <string>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "net/relay_client.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::app {

inline constexpr std::uint64_t kPollLookBackHours = 336;
// Pulls of one hour's queue in one poll; a queue still claimed unfinished after them counts as read.
inline constexpr int kMaxPullsPerSlot = 64;
// Pulls for one contact in one poll: a 14-day catch-up (337 hours) fits with room to spare; a
// relay that keeps claiming more makes the poll stop there, and the next one goes on from the
// first hour this one did not reach.
inline constexpr int kMaxPullsPerContactPoll = 1024;
// Longest message id "{seconds}-{counter}" (two 20-digit numbers and the dash).
inline constexpr std::size_t kMaxMessageIdSize = 41;
// The longest text that always fits one envelope, whatever the id and with a prekey header.
std::size_t max_offline_text_size();

struct SendOutcome {
  std::string message_id;
  std::size_t deposited = 0;  // pending envelopes deposited by this run, the new one included
  bool held = false;          // kept on this side until the contact's acceptance arrives (no id yet)
};

struct PolledMessage {
  std::string contact;
  std::string message_id;
  std::string text;
};

// Errors: "unknown contact '{}'", "no pairwise root for '{}' yet — connect once first",
// "message too long ...", the damaged-channel error, "no_prekey: ..." (of kind NoPrekey), "outbox full for '{}'",
// profile and channel read errors, channel and history write errors ("cannot save <path>: <reason>").
boost::asio::awaitable<Result<SendOutcome>> offline_send(const store::Profile& profile, const net::RelayClient& relay,
                                                         std::string name, std::string text, bool force_no_pcs);

struct PollOutcome {
  std::vector<PolledMessage> messages;
  // The first save that failed once messages were taken in (their history, the poll epoch):
  // the messages are still delivered, and the command reports this error after showing them.
  Status saved;
  // A pull the relay did not answer: the poll goes on with the other contacts.
  bool relay_unanswered = false;
};

// Errors: profile and channel read errors, channel write errors (results gathered so far are
// dropped).
boost::asio::awaitable<Result<PollOutcome>> offline_poll(const store::Profile& profile, const net::RelayClient& relay);

// The queues a message of a contact can arrive in now: each contact's inbox of this hour and
// of the previous one (a message deposited just before the hour turned), in contact order.
// Errors: identity and contacts read errors.
Result<std::vector<relay::Token>> inbox_tokens(const store::Profile& profile);

// One contact with a pairwise root and its inboxes of the hours asked for, in hour order.
struct ContactInboxes {
  PublicIdentity contact;
  std::vector<relay::Token> inboxes;
};
// Every contact with a pairwise root, in contact order, with its inboxes of the hours `first`
// to `last` (none when `first` is later). Errors: identity and contacts read errors.
Result<std::vector<ContactInboxes>> contact_inboxes(const store::Profile& profile, std::uint64_t first,
                                                    std::uint64_t last);

// The part of a poll that keeps a contact reachable, without pulling its inboxes: for each
// contact in `contacts` (identity keys; keys of no contact are skipped), in contact order, flushes
// the outbox and keeps a prekey batch in the senders' sight (keep_prekeys_findable). A channel is
// rewritten only when it changed. Errors: profile and channel read errors, channel write errors
// (the contacts before it are done).
boost::asio::awaitable<Status> offline_upkeep(const store::Profile& profile, const net::RelayClient& relay,
                                              std::vector<PublicIdentity> contacts);

// Moves the poll epoch on to `hour` unless it is there or later already: for a reader that took
// everything deposited in the hours before `hour` by other means than a poll (a relay watch held
// without a gap). Errors: the epoch file's read and write errors.
Status advance_poll_epoch(const store::Profile& profile, std::uint64_t hour);

// offline_poll limited to the queues in `only`: the contacts with none of their inboxes among
// them are left alone, and of the others only those inboxes (of this hour and the previous
// one) are pulled. The poll epoch stays where it is. Errors as offline_poll.
boost::asio::awaitable<Result<PollOutcome>> offline_poll_tokens(const store::Profile& profile,
                                                                const net::RelayClient& relay,
                                                                std::vector<relay::Token> only);

// The refusal of a send whose channel file was found damaged (its sending chain is closed).
std::string damaged_channel_error(const std::string& name);

// Splits an offline plaintext at its first 0x01 byte into (id, text); without one the id is empty.
std::pair<std::string, std::string> split_offline_plaintext(ByteView plaintext);

}  // namespace quorlan::app
