/*
 * Sends and polls messages through a relay for contacts that share a pairwise root. Both
 * operations lock the contact, load its channel, work on it and save it before the locks go.
 * Sending seals the text into the channel's outbox and then flushes that outbox; polling flushes
 * it too, replenishes prekeys, and opens what waits in the contact's hourly mailboxes. An envelope
 * that could not be deposited stays in the saved outbox for a later send or poll.
 */
#include "offline/offline_client.h"

#include <algorithm>
#include <atomic>

#include "offline/channel_store.h"
#include "offline/contact_lock.h"
#include "offline/prekeys_client.h"
#include "quorlan/envelope.h"
#include "store/profile.h"

namespace quorlan::offline {
namespace {

std::atomic<std::uint64_t> g_message_counter{0};

// Ends the message id in the plaintext. Ids made here hold only digits and '-', so the first such
// byte is the boundary even if the text contains one as well.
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
      // A failed deposit does not stop the flush, so a later entry can reach the relay before an
      // earlier one.
      ++it;
    }
  }
  co_return deposited;
}

}  // namespace

std::size_t max_offline_text_size() { return max_envelope_plaintext(true) - kMaxMessageIdSize - 1; }

// The bytes "17-3", 0x01, "hi" give {"17-3", "hi"}; without a separator the id is empty and
// everything is text.
std::pair<std::string, std::string> split_offline_plaintext(ByteView plaintext) {
  auto sep = std::find(plaintext.begin(), plaintext.end(), kIdSeparator);
  if (sep == plaintext.end()) return {"", utf8_lossy(plaintext)};
  auto at = static_cast<std::size_t>(sep - plaintext.begin());
  return {utf8_lossy(plaintext.first(at)), utf8_lossy(plaintext.subspan(at + 1))};
}

boost::asio::awaitable<Result<SendOutcome>> offline_send(const net::RelayClient& relay, std::string name,
                                                         std::string text, bool force_no_pcs) {
  Identity identity = profile::load_or_create_identity();
  ContactMap contacts = profile::load_contacts();
  auto found = contacts.find(name);
  if (found == contacts.end()) co_return fail("unknown contact '" + name + "'");
  const Contact& contact = found->second;
  if (!contact.pairwise_root) co_return fail("no pairwise root for '" + name + "' yet — connect once first");
  // Refused before anything is taken, sealed or stored: no envelope may exceed the relay's limit.
  if (text.size() > max_offline_text_size()) {
    co_return fail("message too long for an offline envelope: " + std::to_string(text.size()) +
                   " bytes (an offline message holds at most " + std::to_string(max_offline_text_size()) +
                   " bytes)");
  }
  const ByteView root = contact.pairwise_root->view();  // the contact map outlives its use
  const PublicIdentity own_key = identity.public_key;
  const PublicIdentity contact_key = contact.identity_key;

  // The coroutine lock comes before the file lock because flock blocks the whole thread. A second
  // coroutine of this process waiting in flock could stop the one that holds the lock from ever
  // resuming to release it.
  AsyncLockGuard guard = co_await lock_contact(contact_key);
  auto file_lock = ChannelFileLock::acquire(own_key, contact_key);
  if (!file_lock) co_return fail(file_lock.error());
  const std::uint64_t hour = current_hour_slot();
  OfflineChannel channel = load_channel(own_key, contact_key, root, unix_seconds());

  std::optional<PrekeyBundle> bundle = co_await take_prekey(contact_key, root, relay);
  if (!bundle && !force_no_pcs) {
    co_return fail("no_prekey: '" + name + "' must come online to publish prekeys (or send with reduced security)");
  }

  SendOutcome outcome;
  // The counter tells apart messages of the same second, but starts at 0 again in each process.
  outcome.message_id = std::to_string(unix_seconds()) + "-" + std::to_string(g_message_counter.fetch_add(1));
  Bytes plaintext;
  append(plaintext, outcome.message_id);
  plaintext.push_back(kIdSeparator);
  append(plaintext, text);
  SecretBytes plain = SecretBytes::take(plaintext);

  if (pending_count(channel) >= kOutboxLimit) co_return fail("outbox full for '" + name + "'");

  auto sealed = seal_envelope(channel.sending, plain.view(), bundle ? &*bundle : nullptr);
  if (!sealed) co_return fail(sealed.error());
  channel.outbox.push_back(OutboxEntry{std::move(sealed->bytes), sealed->number, false});
  // Saved before any deposit, so that a crash during the network step loses neither the envelope
  // nor the sending state it was sealed with.
  if (auto saved = save_channel(channel, own_key, contact_key); !saved) co_return fail(saved.error());

  // The mailbox is named by the sender's key and the hour: the contact polls the same one by
  // passing this key as its contact_key.
  const relay::Token outbox_location = mailbox_location(root, own_key, hour);
  // Counts older entries too: two left over plus this one give 3. With the relay down it is 0, and
  // the send still succeeds with the message queued.
  outcome.deposited = co_await flush_outbox(channel, outbox_location, relay);
  // Records the removals; if this save is missed, the next flush deposits the same envelopes
  // again.
  if (auto saved = save_channel(channel, own_key, contact_key); !saved) co_return fail(saved.error());

  profile::MessageLog log = profile::load_log(name);
  profile::append_to_log(log, Direction::Sent, text);
  co_return outcome;
}

boost::asio::awaitable<Result<std::vector<PolledMessage>>> offline_poll(const net::RelayClient& relay) {
  Identity identity = profile::load_or_create_identity();
  ContactMap contacts = profile::load_contacts();
  const PublicIdentity own_key = identity.public_key;

  // Read once, so the epoch written at the end matches the last slot polled even if the hour turns
  // meanwhile.
  const std::uint64_t hour = current_hour_slot();
  std::uint64_t start = hour;
  if (auto last = read_poll_epoch()) {
    // The unsigned subtraction is guarded against going below 0. With hour 1000 and a stored epoch
    // of 990 inside the look-back, slots 990 to 1000 are polled; 990 is included again because
    // blobs may have arrived later in that hour. Without a stored epoch only the current slot is
    // polled.
    start = std::max(hour < kPollLookBackHours ? 0 : hour - kPollLookBackHours, *last);
  }
  bool advance = true;

  std::vector<PolledMessage> results;
  for (const auto& [name, contact] : contacts) {
    if (!contact.pairwise_root) continue;
    const ByteView root = contact.pairwise_root->view();  // the contact map outlives its use
    const PublicIdentity contact_key = contact.identity_key;

    AsyncLockGuard guard = co_await lock_contact(contact_key);
    auto file_lock = ChannelFileLock::acquire(own_key, contact_key);
    if (!file_lock) co_return fail(file_lock.error());
    OfflineChannel channel = load_channel(own_key, contact_key, root, unix_seconds());

    const relay::Token outbox_location = mailbox_location(root, own_key, hour);
    (void)co_await flush_outbox(channel, outbox_location, relay);
    if (auto st = co_await replenish_prekeys(channel, identity, contact_key, root, relay); !st) {
      co_return fail(st.error());
    }

    std::vector<Bytes> envelopes;
    for (std::uint64_t h = start; h <= hour; ++h) {
      // Whatever arrived is opened even when a later pull of the same slot failed: it is burned.
      const relay::Token inbox_location = mailbox_location(root, contact_key, h);
      auto pulled = co_await relay.pull_all(inbox_location);
      // One failed or unfinished pull holds the epoch back for every contact, so the next poll
      // covers these slots again.
      if (!pulled.status || !pulled.complete) advance = false;
      for (Bytes& b : pulled.blobs) envelopes.push_back(std::move(b));
    }

    profile::MessageLog log;
    bool log_loaded = false;
    for (const Bytes& envelope : envelopes) {
      auto opened = open_envelope(channel.receiving, envelope);
      // An envelope that does not open is dropped without ending the poll.
      if (!opened) continue;
      auto [id, body] = split_offline_plaintext(opened->view());
      if (!log_loaded) {
        log = profile::load_log(name);
        log_loaded = true;
      }
      // Logged before the next line moves `body` away.
      profile::append_to_log(log, Direction::Received, body);
      results.push_back(PolledMessage{name, std::move(id), std::move(body)});
    }

    if (auto saved = save_channel(channel, own_key, contact_key); !saved) co_return fail(saved.error());
  }

  if (advance) write_poll_epoch(hour);
  co_return results;
}

}  // namespace quorlan::offline
