/*
 * Derives everything from the passphrase, so both sides reach the same box key, which does not
 * change with the hour, and the same location token, which does.
 */
#include "app/mailbox.h"

#include "quorlan/crypto.h"
#include "quorlan/mailbox.h"

namespace quorlan::app {

Result<std::string> mailbox_send(const net::RelayClient& relay, const std::string& passphrase, const std::string& text,
                                 const platform::Clock& clock) {
  Key32 secret = mailbox::queue_secret(passphrase);
  Key32 box = mailbox::box_key(secret);
  relay::Token token = mailbox::location_token(secret, clock.hour_slot());
  // The box key repeats for every message under one passphrase, so each needs a fresh nonce.
  Bytes blob = mailbox::seal_message(box, random_array<kNonceSize>(), as_bytes(text));
  if (auto st = relay.deposit_blocking(token, blob); !st) return fail(st.error());
  return relay::token_prefix(token);
}

MailboxReceived mailbox_receive(const net::RelayClient& relay, const std::string& passphrase,
                                const platform::Clock& clock) {
  Key32 secret = mailbox::queue_secret(passphrase);
  Key32 box = mailbox::box_key(secret);
  MailboxReceived out;
  const std::uint64_t slot = clock.hour_slot();
  // A message deposited in slot 100 is still found in slot 101, on the second pass, but not in
  // 102.
  for (std::uint64_t s : {slot, slot - 1}) {
    auto pulled = relay.pull_all_blocking(mailbox::location_token(secret, s));
    for (const Bytes& b : pulled.blobs) {
      // Blobs too short to be a message are dropped and leave no nullopt entry.
      if (b.size() < mailbox::kMinBlobSize) continue;
      auto text = mailbox::open_message(box, b);
      if (text) {
        out.messages.emplace_back(utf8_lossy(text->view()));
      } else {
        out.messages.emplace_back(std::nullopt);
      }
    }
    // Checked after the loop above so that blobs from a partly failed pull are kept; a failure in
    // this hour's pull skips the previous hour.
    if (!pulled.status) {
      out.status = pulled.status;
      break;
    }
  }
  return out;
}

}  // namespace quorlan::app
