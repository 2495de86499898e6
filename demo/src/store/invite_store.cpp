/*
 * Loads and saves a profile's sealed list of pending invites. A load unseals the records in a
 * callback given to read_secret_file, and moves a Damaged file aside so that the next save cannot
 * overwrite it. A save seals the records and replaces the file atomically. Neither takes the lock,
 * so a caller changing the list must hold it across both.
 */
#include "store/invite_store.h"

#include "store/files.h"

namespace quorlan::store {

Result<store::FileLock> lock_pending_invites(const store::Profile& profile) {
  return store::FileLock::acquire(store::Profile::lock_path(profile.invites_path()), profile.fs());
}

Result<PendingInvites> load_pending_invites(const store::Profile& profile) {
  const std::string path = profile.invites_path();
  PendingInvites out;
  auto file = store::read_secret_file(
      profile, path,
      [&out](const Key32& key, ByteView content) -> std::optional<SecretBytes> {
        auto opened = open_pending_invites(key, content);
        if (!opened) return std::nullopt;
        out.records = std::move(opened->records);
        out.earlier_layout = opened->earlier_layout;
        // The records leave through `out`; this empty value only signals success.
        return SecretBytes();
      },
      "the pending-invites file ");
  if (!file) return fail(file.error());
  if (file->state != store::SealedFile::State::Damaged) return out;
  auto moved = profile.fs().keep_aside(path, "unreadable", profile.clock().now_seconds());
  if (!moved) return fail(store::rewrap(moved.error(), "cannot keep " + path + " aside"));
  profile.warn("warning: the pending-invites file " + path + " does not open with this device key; kept it as " +
               *moved + " and started an empty list");
  // Starts afresh, so nothing but the kept name is returned.
  out = PendingInvites{};
  out.kept_aside = std::move(*moved);
  return out;
}

Status save_pending_invites(const store::Profile& profile, const PendingInviteRecords& records) {
  auto key = profile.device_key();
  if (!key) return fail(key.error());
  const std::string path = profile.invites_path();
  Bytes blob = seal_pending_invites(key->get(), records);
  if (auto st = profile.fs().replace(path, blob); !st) {
    return fail(store::rewrap(st.error(), "cannot save " + path));
  }
  return {};
}

}  // namespace quorlan::store
