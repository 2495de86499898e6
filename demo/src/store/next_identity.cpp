/*
 * Sealed storage for the identity that a rotation has announced but not yet taken on. Only the
 * 32-byte seed is written and the key pair is derived again on load. Both save functions seal
 * under the same label and differ only in their target path.
 */
#include "store/next_identity.h"

#include "quorlan/labels.h"

namespace quorlan::store {

Result<std::optional<Identity>> load_next_identity(const Profile& profile) {
  const std::string path = profile.next_identity_path();
  auto file = read_sealed_file(profile, path, labels::kIdentityAtRest);
  if (!file) return fail(file.error());
  if (file->state == SealedFile::State::Missing) return std::optional<Identity>();
  // Content that opens but is not exactly 32 bytes, say 31, falls through and is kept aside like
  // content that does not open.
  if (file->state == SealedFile::State::Opened && file->plaintext.size() == 32) {
    return std::optional<Identity>(identity_from_seed(file->plaintext.view()));
  }
  auto moved = profile.fs().keep_aside(path, "unreadable", profile.clock().now_seconds());
  if (!moved) return fail(store::rewrap(moved.error(), "cannot keep " + path + " aside"));
  profile.warn("warning: the announced identity " + path + " does not open with this device key; kept it as " + *moved +
               " and announcing a new one");
  return std::optional<Identity>();
}

Status save_next_identity(const Profile& profile, const Identity& next) {
  return seal_profile_file(profile, profile.next_identity_path(), labels::kIdentityAtRest, next.seed.view());
}

Status remove_next_identity(const Profile& profile) { return profile.fs().remove(profile.next_identity_path()); }

Status replace_identity(const Profile& profile, const Identity& identity) {
  return seal_profile_file(profile, profile.identity_path(), labels::kIdentityAtRest, identity.seed.view());
}

}  // namespace quorlan::store
