#include "app/offline.h"

#include <algorithm>
#include <atomic>

#include "app/contact_lock.h"
#include "app/onboarding.h"
#include "app/prekeys.h"
#include "quorlan/envelope.h"
#include "store/channel_store.h"
#include "store/profile.h"

namespace quorlan::app {
namespace {

std::atomic<std::uint64_t> g_message_counter{0};

constexpr std::uint8_t kIdSeparator = 0x01;

std::size_t pending_count(const OfflineChannel& c) {
  return static_cast<std::size_t>(
      std::count_if(c.outbox.begin(), c.outbox.end(), [](const OutboxEntry& e) { return !e.delivered; }));
}

// Deposits every pending entry at `location` in outbox order, removing each one that succeeds.
boost::asio::awaitable<std::size_t> flush_outbox(OfflineChannel& channel, const relay::Token& location,
                                                 const net::RelayClient& relay) {
  std::size_t deposited = 0;
  for (auto it = channel.outbox.begin(); it != channel.outbox.end();) {
    if (it->delivered) {
      it = channel.outbox.erase(it);
      continue;
    }
    auto st = co_await relay.deposit(location, it->envelope);
    if (st) {
      ++deposited;
      it = channel.outbox.erase(it);
    } else {
      ++it;
    }
  }
  co_return deposited;
}

struct OwnState {
  Identity identity;
  ContactMap contacts;
};

Result<OwnState> load_identity_and_contacts(const store::Profile& profile) {
  auto identity = store::load_or_create_identity(profile);
  if (!identity) return fail(identity.error());
  auto contacts = store::load_contacts(profile);
  if (!contacts) return fail(contacts.error());
  return OwnState{std::move(*identity), std::move(*contacts)};
}

// A contact added from an invite gets nothing from the relay before its acceptance arrived: the
// message is kept on this side (nullopt: send it now).
std::optional<Result<SendOutcome>> hold_for_acceptance(const store::Profile& profile, const PublicIdentity& key,
                                                       const std::string& text) {
  auto held = app::hold_while_awaiting(profile, key, text);
  if (!held) return Result<SendOutcome>(fail(held.error()));
  if (!*held) return std::nullopt;
  SendOutcome outcome;
  outcome.held = true;
  return Result<SendOutcome>(std::move(outcome));
}

// A contact's channel, held for one load–modify–save: the lock within this process, the file
// lock between processes, the channel as loaded and, for a save of only what changed, the stored
// bytes it was read from.
struct HeldChannel {
  AsyncLockGuard guard;
  store::ChannelFileLock file_lock;
  SecretBytes stored;
  OfflineChannel channel;
};

boost::asio::awaitable<Result<HeldChannel>> hold_channel(const store::Profile& profile, const PublicIdentity& own_key,
                                                         const PublicIdentity& contact_key, ByteView root) {
  AsyncLockGuard guard = co_await lock_contact(contact_key);
  auto file_lock = store::ChannelFileLock::acquire(profile, own_key, contact_key);
  if (!file_lock) co_return fail(file_lock.error());
  SecretBytes stored;
  auto loaded = load_channel(profile, own_key, contact_key, root, profile.clock().now_seconds(), &stored);
  if (!loaded) co_return fail(loaded.error());
  co_return HeldChannel{std::move(guard), std::move(*file_lock), std::move(stored), std::move(*loaded)};
}

}  // namespace

std::string damaged_channel_error(const std::string& name) {
  return "the offline channel with '" + name +
         "' was damaged (its file was kept aside), so offline messages to them are switched off: starting it "
         "over would reuse encryption keys. To write to them offline again, both of you remove the contact "
         "(quorlan-demo remove \"" +
         name + "\") and meet once more live (listen / connect) for a new channel.";
}

std::size_t max_offline_text_size() { return max_envelope_plaintext(true) - kMaxMessageIdSize - 1; }

std::pair<std::string, std::string> split_offline_plaintext(ByteView plaintext) {
  auto sep = std::find(plaintext.begin(), plaintext.end(), kIdSeparator);
  if (sep == plaintext.end()) return {"", utf8_lossy(plaintext)};
  auto at = static_cast<std::size_t>(sep - plaintext.begin());
  return {utf8_lossy(plaintext.first(at)), utf8_lossy(plaintext.subspan(at + 1))};
}

boost::asio::awaitable<Result<SendOutcome>> offline_send(const store::Profile& profile, const net::RelayClient& relay,
                                                         std::string name, std::string text, bool force_no_pcs) {
  auto own_state = load_identity_and_contacts(profile);
  if (!own_state) co_return fail(own_state.error());
  const Identity& identity = own_state->identity;
  const ContactMap& contacts = own_state->contacts;
  auto found = contacts.find(name);
  if (found == contacts.end()) co_return fail("unknown contact '" + name + "'");
  const Contact& contact = found->second;
  if (!contact.pairwise_root) co_return fail("no pairwise root for '" + name + "' yet — connect once first");
  // Refused before anything is taken, sealed or stored: no envelope may exceed the relay's limit.
  if (text.size() > max_offline_text_size()) {
    co_return fail("message too long for an offline envelope: " + std::to_string(text.size()) +
                   " bytes (an offline message holds at most " + std::to_string(max_offline_text_size()) + " bytes)");
  }
  if (auto held = hold_for_acceptance(profile, contact.identity_key, text)) co_return std::move(*held);
  const ByteView root = contact.pairwise_root->view();  // the contact map outlives its use
  const PublicIdentity own_key = identity.public_key;
  const PublicIdentity contact_key = contact.identity_key;

  auto held = co_await hold_channel(profile, own_key, contact_key, root);
  if (!held) co_return fail(held.error());
  OfflineChannel& channel = held->channel;
  const std::uint64_t hour = profile.clock().hour_slot();
  // Checked before the prekey pull: a refused send must not burn the contact's prekeys.
  if (sending_closed(channel.sending)) co_return fail(damaged_channel_error(name));
  // Read before anything is sent: a history that cannot be read stops the send here.
  auto log = store::load_log(profile, name);
  if (!log) co_return fail(log.error());

  std::optional<PrekeyBundle> bundle = co_await take_prekey(profile.clock(), contact_key, root, relay);
  if (!bundle && !force_no_pcs) {
    co_return fail(Error::no_prekey("no_prekey: '" + name +
                                    "' must come online to publish prekeys (or send with reduced security)"));
  }

  SendOutcome outcome;
  outcome.message_id =
      std::to_string(profile.clock().now_seconds()) + "-" + std::to_string(g_message_counter.fetch_add(1));
  Bytes plaintext;
  append(plaintext, outcome.message_id);
  plaintext.push_back(kIdSeparator);
  append(plaintext, text);
  SecretBytes plain = SecretBytes::take(plaintext);

  if (pending_count(channel) >= kOutboxLimit) co_return fail("outbox full for '" + name + "'");

  auto sealed = seal_envelope(channel.sending, plain.view(), bundle ? &*bundle : nullptr);
  if (!sealed) co_return fail(sealed.error());
  channel.outbox.push_back(OutboxEntry{std::move(sealed->bytes), sealed->number, false});
  if (auto saved = save_channel(profile, channel, own_key, contact_key); !saved) co_return fail(saved.error());

  const relay::Token outbox_location(mailbox_location(root, own_key, hour));
  outcome.deposited = co_await flush_outbox(channel, outbox_location, relay);
  if (auto saved = save_channel(profile, channel, own_key, contact_key); !saved) co_return fail(saved.error());

  if (auto st = store::append_to_log(profile, *log, Direction::Sent, text); !st) co_return fail(st.error());
  co_return outcome;
}

namespace {

// Flushes the channel's outbox into the queue of `hour` (the hour the caller's work began in) and
// keeps a prekey batch where senders look. Errors as keep_prekeys_findable.
boost::asio::awaitable<Status> keep_reachable(const store::Profile& profile, const net::RelayClient& relay,
                                              const Identity& identity, const PublicIdentity& contact_key,
                                              ByteView root, std::uint64_t hour, OfflineChannel& channel) {
  const relay::Token outbox_location(mailbox_location(root, identity.public_key, hour));
  (void)co_await flush_outbox(channel, outbox_location, relay);
  // Senders look for prekeys in this hour's queue and the previous one's only: a batch from an
  // earlier hour is out of their sight, however many of its secrets are still held.
  Status st = co_await keep_prekeys_findable(profile, channel, identity, contact_key, root, relay);
  co_return st;
}

bool listed(const std::vector<relay::Token>* only, const relay::Token& t) {
  return only == nullptr || std::find(only->begin(), only->end(), t) != only->end();
}

// Every poll; `only` limits it to those inbox queues (see offline_poll_tokens).
boost::asio::awaitable<Result<PollOutcome>> poll(const store::Profile& profile, const net::RelayClient& relay,
                                                 const std::vector<relay::Token>* only) {
  auto own_state = load_identity_and_contacts(profile);
  if (!own_state) co_return fail(own_state.error());
  const Identity& identity = own_state->identity;
  const ContactMap& contacts = own_state->contacts;
  const PublicIdentity own_key = identity.public_key;

  const std::uint64_t hour = profile.clock().hour_slot();
  std::uint64_t start = hour;
  auto last_epoch = read_poll_epoch(profile);
  if (!last_epoch) co_return fail(last_epoch.error());
  if (auto last = *last_epoch) {
    start = std::max(hour < kPollLookBackHours ? 0 : hour - kPollLookBackHours, *last);
  }
  if (only != nullptr) start = hour == 0 ? 0 : hour - 1;
  bool advance = true;         // no pull failed
  std::uint64_t epoch = hour;  // lowered to the first hour a capped contact did not reach

  PollOutcome outcome;
  for (const auto& [name, contact] : contacts) {
    if (!contact.pairwise_root) continue;
    const ByteView root = contact.pairwise_root->view();  // the contact map outlives its use
    const PublicIdentity contact_key = contact.identity_key;
    if (only != nullptr) {
      bool named = false;
      for (std::uint64_t h = start; h <= hour; ++h)
        named |= listed(only, relay::Token(mailbox_location(root, contact_key, h)));
      if (!named) continue;
    }

    auto held = co_await hold_channel(profile, own_key, contact_key, root);
    if (!held) co_return fail(held.error());
    OfflineChannel& channel = held->channel;
    const SecretBytes& stored = held->stored;

    if (auto st = co_await keep_reachable(profile, relay, identity, contact_key, root, hour, channel); !st) {
      co_return fail(st.error());
    }

    // Each reply is opened as it arrives and its bytes dropped, so a poll holds one reply of
    // envelope data at a time, and the pulls are capped per hour and per contact: a relay that
    // claims without end that more wait cannot hold the poll or fill the memory.
    std::optional<Result<store::MessageLog>> log;
    bool batch_retired = false;
    int pulls_left = kMaxPullsPerContactPoll;
    for (std::uint64_t h = start; h <= hour; ++h) {
      if (pulls_left == 0) {
        epoch = std::min(epoch, h);  // the next poll starts at the first hour not reached
        break;
      }
      const relay::Token inbox_location(mailbox_location(root, contact_key, h));
      if (!listed(only, inbox_location)) continue;
      for (int pulls = 0; pulls < kMaxPullsPerSlot && pulls_left > 0; ++pulls) {
        --pulls_left;
        auto list = co_await relay.pull_list(inbox_location);
        if (!list) {
          advance = false;
          outcome.relay_unanswered = true;
          break;
        }
        for (const Bytes& envelope : list->blobs) {
          std::optional<ConsumedPrekey> consumed;
          auto opened = open_envelope(channel.receiving, envelope, &consumed);
          if (!opened) continue;
          if (consumed) {
            (void)retire_prekey_batch(channel.receiving.prekeys, consumed->expires_at);
            batch_retired = true;
          }
          auto [id, body] = split_offline_plaintext(opened->view());
          // A history that cannot be read or saved does not lose the message: the channel is
          // still saved and the message shown; the command reports the first such failure.
          if (!log) log = store::load_log(profile, name);
          Status recorded =
              *log ? store::append_to_log(profile, **log, Direction::Received, body) : Status(fail(log->error()));
          if (!recorded && outcome.saved) outcome.saved = recorded;
          outcome.messages.push_back(PolledMessage{name, std::move(id), std::move(body)});
        }
        // A slot still claimed unfinished after its cap counts as read.
        if (!list->more_waiting()) break;
      }
    }

    // The sender's pull burned the rest of that batch: unless a batch of this hour is still held,
    // publish a fresh one now, so that the next protected message does not wait for the next
    // hour or for the old secrets to expire.
    if (batch_retired) {
      if (auto st = co_await keep_prekeys_findable(profile, channel, identity, contact_key, root, relay); !st) {
        co_return fail(st.error());
      }
    }

    if (auto saved = save_channel_if_changed(profile, channel, stored, own_key, contact_key); !saved) {
      co_return fail(saved.error());
    }
  }

  if (advance && only == nullptr) {
    if (auto st = write_poll_epoch(profile, epoch); !st && outcome.saved) outcome.saved = st;
  }
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<Result<PollOutcome>> offline_poll(const store::Profile& profile, const net::RelayClient& relay) {
  return poll(profile, relay, nullptr);
}

boost::asio::awaitable<Result<PollOutcome>> offline_poll_tokens(const store::Profile& profile,
                                                                const net::RelayClient& relay,
                                                                std::vector<relay::Token> only) {
  auto polled = co_await poll(profile, relay, &only);
  co_return polled;
}

Result<std::vector<relay::Token>> inbox_tokens(const store::Profile& profile) {
  const std::uint64_t hour = profile.clock().hour_slot();
  auto contacts = contact_inboxes(profile, hour == 0 ? 0 : hour - 1, hour);
  if (!contacts) return fail(contacts.error());
  std::vector<relay::Token> out;
  for (const auto& c : *contacts) out.insert(out.end(), c.inboxes.begin(), c.inboxes.end());
  return out;
}

Result<std::vector<ContactInboxes>> contact_inboxes(const store::Profile& profile, std::uint64_t first,
                                                    std::uint64_t last) {
  auto own_state = load_identity_and_contacts(profile);
  if (!own_state) return fail(own_state.error());
  std::vector<ContactInboxes> out;
  for (const auto& [name, contact] : own_state->contacts) {
    if (!contact.pairwise_root) continue;
    ContactInboxes c{contact.identity_key, {}};
    for (std::uint64_t h = first; h <= last; ++h)
      c.inboxes.emplace_back(mailbox_location(contact.pairwise_root->view(), contact.identity_key, h));
    out.push_back(std::move(c));
  }
  return out;
}

boost::asio::awaitable<Status> offline_upkeep(const store::Profile& profile, const net::RelayClient& relay,
                                              std::vector<PublicIdentity> contacts) {
  auto own_state = load_identity_and_contacts(profile);
  if (!own_state) co_return fail(own_state.error());
  const Identity& identity = own_state->identity;
  const PublicIdentity own_key = identity.public_key;
  for (const auto& [name, contact] : own_state->contacts) {
    if (!contact.pairwise_root) continue;
    if (std::find(contacts.begin(), contacts.end(), contact.identity_key) == contacts.end()) continue;
    const ByteView root = contact.pairwise_root->view();  // the contact map outlives its use
    const PublicIdentity contact_key = contact.identity_key;
    auto held = co_await hold_channel(profile, own_key, contact_key, root);
    if (!held) co_return fail(held.error());
    OfflineChannel& channel = held->channel;
    const SecretBytes& stored = held->stored;
    const std::uint64_t hour = profile.clock().hour_slot();
    if (auto st = co_await keep_reachable(profile, relay, identity, contact_key, root, hour, channel); !st)
      co_return st;
    if (auto saved = save_channel_if_changed(profile, channel, stored, own_key, contact_key); !saved) co_return saved;
  }
  co_return Status{};
}

Status advance_poll_epoch(const store::Profile& profile, std::uint64_t hour) {
  auto last = read_poll_epoch(profile);
  if (!last) return fail(last.error());
  if (*last && **last >= hour) return Status{};
  return write_poll_epoch(profile, hour);
}

}  // namespace quorlan::app
