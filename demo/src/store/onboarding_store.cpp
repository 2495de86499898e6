/*
 * Loads and saves the settings and the awaited acceptances as sealed profile files. Each load
 * opens the file under its own label, then parses it; an absent file and a damaged one both come
 * back as the empty value, while read errors are returned. The awaiting functions take no lock
 * themselves, so a caller that changes the list holds lock_awaiting from the load to the save.
 */
#include "store/onboarding_store.h"

#include "quorlan/labels.h"

namespace quorlan::store {
namespace {

// A file that opened but does not parse goes the way of one that does not open.
Status keep_unparsable_aside(const store::Profile& profile, const std::string& path, std::string_view what) {
  auto moved = profile.fs().keep_aside(path, "unreadable", profile.clock().now_seconds());
  // Stops the load here, because a caller given an empty value would save over the only copy.
  if (!moved) return fail(store::rewrap(moved.error(), "cannot keep " + path + " aside"));
  profile.warn("warning: the " + std::string(what) + " file " + path + " could not be read; kept it as " + *moved +
               " and started afresh");
  return {};
}

}  // namespace

std::string settings_path(const store::Profile& profile) { return profile.file_path("settings"); }
std::string awaiting_path(const store::Profile& profile) { return profile.file_path("awaiting"); }

Result<ProfileSettings> load_settings(const store::Profile& profile) {
  const std::string path = settings_path(profile);
  auto pt = store::open_profile_file(profile, path, labels::kSettingsAtRest);
  if (!pt) return fail(pt.error());
  // Covers both an absent file and one that open_profile_file has just moved aside.
  if (!*pt) return ProfileSettings{};
  if (auto parsed = parse_settings((*pt)->view())) return std::move(*parsed);
  if (auto st = keep_unparsable_aside(profile, path, "settings"); !st) return fail(st.error());
  return ProfileSettings{};
}

Status save_settings(const store::Profile& profile, const ProfileSettings& settings) {
  return store::seal_profile_file(profile, settings_path(profile), labels::kSettingsAtRest,
                                  serialize_settings(settings));
}

Result<store::FileLock> lock_awaiting(const store::Profile& profile) {
  // The lock sits on a sibling file because save_awaiting replaces or removes the awaiting file
  // itself.
  return store::FileLock::acquire(store::Profile::lock_path(awaiting_path(profile)), profile.fs());
}

Result<std::vector<AwaitedAcceptance>> load_awaiting(const store::Profile& profile) {
  const std::string path = awaiting_path(profile);
  auto pt = store::open_profile_file(profile, path, labels::kAwaitingAtRest);
  if (!pt) return fail(pt.error());
  if (!*pt) return std::vector<AwaitedAcceptance>{};
  if (auto parsed = parse_awaited((*pt)->view())) return std::move(*parsed);
  if (auto st = keep_unparsable_aside(profile, path, "awaited-requests"); !st) return fail(st.error());
  return std::vector<AwaitedAcceptance>{};
}

Status save_awaiting(const store::Profile& profile, const std::vector<AwaitedAcceptance>& records) {
  const std::string path = awaiting_path(profile);
  // No records means no file, which load_awaiting reads back as an empty list.
  if (records.empty()) {
    if (auto st = profile.fs().remove(path); !st) {
      return fail(store::rewrap(st.error(), "cannot remove " + path));
    }
    return {};
  }
  SecretBytes pt = serialize_awaited(records);
  return store::seal_profile_file(profile, path, labels::kAwaitingAtRest, pt.view());
}

}  // namespace quorlan::store
