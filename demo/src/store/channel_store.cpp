/*
 * Moves a contact's offline channel between memory and its sealed file, and keeps the poll epoch
 * in a small plain file. Loading opens and parses the sealed record, starting a fresh channel when
 * there is no file and replacing a damaged one; saving serializes the channel and seals it to the
 * same path. A key change runs through both: load under the old keys, carry the parts over, save
 * under the new ones. No function here takes the file lock itself, so a caller acquires it before
 * loading and keeps it until the save returns.
 */
#include "store/channel_store.h"

#include <algorithm>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"
#include "store/files.h"

namespace quorlan::store {

Result<ChannelFileLock> ChannelFileLock::acquire(const store::Profile& profile, const PublicIdentity& own_key,
                                                 const PublicIdentity& contact_key) {
  auto lock = store::FileLock::acquire(store::Profile::lock_path(profile.offline_channel_path(own_key, contact_key)),
                                       profile.fs());
  if (!lock) return fail(lock.error());
  return ChannelFileLock(std::move(*lock));
}

Result<OfflineChannel> load_channel(const store::Profile& profile, const PublicIdentity& own_key,
                                    const PublicIdentity& contact_key, ByteView root, std::uint64_t now,
                                    SecretBytes* stored) {
  const std::string path = profile.offline_channel_path(own_key, contact_key);
  // An error returns before anything is written, so a file that could not be read stays untouched.
  auto file = store::read_sealed_file(profile, path, labels::kOfflineChannelAtRest, "the offline channel file ");
  if (!file) return fail(file.error());
  if (file->state == store::SealedFile::State::Missing) {
    return fresh_channel(root, OwnKey(own_key), ContactKey(contact_key));
  }
  // A record that does not open and one that opens but does not parse both fall through to the
  // damage path below.
  if (file->state == store::SealedFile::State::Opened) {
    if (auto channel =
            parse_channel_record(file->plaintext.view(), root, OwnKey(own_key), ContactKey(contact_key), now)) {
      // Delivered entries are removed as soon as they are marked.
      std::erase_if(channel->outbox, [](const OutboxEntry& e) { return e.delivered; });
      // `stored` is set on this path alone, and only after the parse has finished with the
      // plaintext it views.
      if (stored) *stored = std::move(file->plaintext);
      return std::move(*channel);
    }
  }
  // The copy must exist before save_channel replaces the file; if it cannot be made, the function
  // returns with the damaged file still in place.
  auto kept = profile.fs().keep_copy_aside(path, "unreadable", profile.clock().now_seconds());
  if (!kept) return fail(Error(kept.error()).wrap("cannot keep the damaged offline channel file " + path + " aside"));
  OfflineChannel channel = fresh_channel(root, OwnKey(own_key), ContactKey(contact_key));
  close_sending(channel.sending);
  // Saved at once, so the closed sending side is on disk before a caller can use the channel.
  if (auto saved = save_channel(profile, channel, own_key, contact_key); !saved) return fail(saved.error());
  return channel;
}

Status save_channel(const store::Profile& profile, const OfflineChannel& channel, const PublicIdentity& own_key,
                    const PublicIdentity& contact_key) {
  SecretBytes record = serialize_channel_record(channel);
  return store::seal_profile_file(profile, profile.offline_channel_path(own_key, contact_key),
                                  labels::kOfflineChannelAtRest, record.view());
}

Status save_channel_if_changed(const store::Profile& profile, const OfflineChannel& channel, const SecretBytes& stored,
                               const PublicIdentity& own_key, const PublicIdentity& contact_key) {
  SecretBytes record = serialize_channel_record(channel);
  // An empty `stored` forces a write, so a fresh channel is saved even on its first poll. The
  // contents are secret, hence the constant-time comparison.
  if (stored.size() == record.size() && stored.size() != 0 && ct_equal(stored.view(), record.view())) return {};
  return store::seal_profile_file(profile, profile.offline_channel_path(own_key, contact_key),
                                  labels::kOfflineChannelAtRest, record.view());
}

Status remove_channel(const store::Profile& profile, const PublicIdentity& own_key, const PublicIdentity& contact_key) {
  return profile.fs().remove(profile.offline_channel_path(own_key, contact_key));
}

OfflineChannel carry_channel_over(OfflineChannel&& previous, ByteView root, const PublicIdentity& old_own,
                                  const PublicIdentity& new_own, const PublicIdentity& new_contact, std::uint64_t now) {
  OfflineChannel next = fresh_channel(root, OwnKey(new_own), ContactKey(new_contact));
  // With the own key kept, the contact's key is the one that changed: the fresh receiving chain in
  // `next` stays, and the prekeys move with their expiry times unchanged.
  if (old_own == new_own) {
    next.sending = std::move(previous.sending);
    next.outbox = std::move(previous.outbox);
    next.receiving.prekeys = std::move(previous.receiving.prekeys);
    return next;
  }
  next.receiving.chain = std::move(previous.receiving.chain);
  std::uint64_t latest = 0;
  for (const auto& [id, secret] : previous.receiving.prekeys) latest = std::max(latest, secret.expires_at);
  // One shift for all batches keeps their spacing. With now = 1,000,000 the limit is 1,259,200; if
  // the latest expiry is 1,400,000 the shift is 140,800, so that batch ends at the limit and one
  // expiring at 1,300,000 ends at 1,159,200. When the latest is already within the limit the shift
  // is 0, which also keeps the unsigned subtraction from wrapping.
  const std::uint64_t limit = now + kRotatedPrekeyGraceSeconds;
  const std::uint64_t shift = latest > limit ? latest - limit : 0;
  for (const auto& [id, secret] : previous.receiving.prekeys) {
    PrekeySecret kept{secret.prekey_id, secret.x25519_secret.copy(), secret.mlkem_secret.copy(),
                      secret.expires_at - shift};
    next.receiving.prekeys.insert(std::move(kept));
  }
  // The loop copied the secrets, so the old set is emptied here and `previous` does not go on
  // holding them.
  previous.receiving.prekeys.clear();
  return next;
}

Status move_channel(const store::Profile& profile, const PublicIdentity& old_own, const PublicIdentity& old_contact,
                    const PublicIdentity& new_own, const PublicIdentity& new_contact, ByteView root) {
  const std::string path = profile.offline_channel_path(old_own, old_contact);
  auto file = store::read_sealed_file(profile, path, labels::kOfflineChannelAtRest, "the offline channel file ");
  if (!file) return fail(file.error());
  // This check has to come before load_channel, which would answer a missing file with a fresh
  // channel that would then be saved under the new keys.
  if (file->state == store::SealedFile::State::Missing) return {};
  const std::uint64_t now = profile.clock().now_seconds();
  // A damaged previous file loads as a channel whose sending side is closed, which carries over.
  auto previous = load_channel(profile, old_own, old_contact, root, now);
  if (!previous) return fail(previous.error());
  OfflineChannel next = carry_channel_over(std::move(*previous), root, old_own, new_own, new_contact, now);
  return save_channel(profile, next, new_own, new_contact);
}

Result<std::optional<std::uint64_t>> read_poll_epoch(const store::Profile& profile) {
  auto data = store::read_plain_file(profile, profile.poll_epoch_path());
  if (!data) return fail(data.error());
  // A missing file and one of the wrong length both read as "no poll yet"; only a failed read is
  // an error.
  if (!*data || (*data)->size() != 8) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(get_u64be(**data));
}

Status write_poll_epoch(const store::Profile& profile, std::uint64_t hour) {
  // Big-endian, matching get_u64be in read_poll_epoch: hour 258 is stored as six zero bytes, then
  // 1 and 2.
  ByteArray<8> b = u64be(hour);
  const std::string path = profile.poll_epoch_path();
  if (auto st = profile.fs().replace(path, b); !st) {
    return fail(store::rewrap(st.error(), "cannot save " + path));
  }
  return {};
}

}  // namespace quorlan::store
