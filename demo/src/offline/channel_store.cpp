/*
 * Keeps the state of each offline channel in a file of its own, sealed under the device key, and
 * the hour of the last full poll in a small separate file. Loading and saving take no lock
 * themselves: a caller that changes a channel holds a ChannelFileLock from before load_channel
 * until after its last save_channel, or another process could overwrite its changes.
 */
#include "offline/channel_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"
#include "store/files.h"
#include "store/profile.h"

namespace quorlan::offline {

std::string identity_text(const PublicIdentity& key) { return to_hex(ByteView(key).first(8)); }

std::string channel_file_path(const PublicIdentity& own_key, const PublicIdentity& contact_key) {
  return profile::profile_file_path("offline-" + identity_text(own_key) + "-" + identity_text(contact_key));
}

std::string poll_epoch_path() { return profile::profile_file_path("offline-pollepoch"); }

Result<ChannelFileLock> ChannelFileLock::acquire(const PublicIdentity& own_key, const PublicIdentity& contact_key) {
  // The lock has its own file because the channel file may not exist yet and can be removed, while
  // the lock must work in both cases.
  std::string path = channel_file_path(own_key, contact_key) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(files::errno_text(errno)).wrap("cannot lock " + path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // Saved first, since close may change errno.
      int e = errno;
      ::close(fd);
      return fail(Error(files::errno_text(e)).wrap("cannot lock " + path));
    }
  }
  return ChannelFileLock(fd);
}

ChannelFileLock::~ChannelFileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

Result<OfflineChannel> load_channel(const PublicIdentity& own_key, const PublicIdentity& contact_key, ByteView root,
                                    std::uint64_t now) {
  const std::string path = channel_file_path(own_key, contact_key);
  files::ReadResult file = files::read_file(path);
  if (file.status == files::ReadStatus::NotFound) return fresh_channel(root, own_key, contact_key);
  // An unreadable file is not treated as a damaged one: the error goes back to the caller and the
  // file stays untouched.
  if (file.status != files::ReadStatus::Ok) {
    return fail(Error(files::errno_text(file.error)).wrap("cannot read the offline channel file " + path));
  }
  if (auto record = open_at_rest(profile::device_key().view(), labels::kOfflineChannelAtRest, file.data)) {
    if (auto channel = parse_channel_record(record->view(), root, own_key, contact_key, now)) {
      // Delivered entries are removed as soon as they are marked.
      std::erase_if(channel->outbox, [](const OutboxEntry& e) { return e.delivered; });
      return std::move(*channel);
    }
  }
  // Reached when the record does not open or does not parse. The copy must be made first, because
  // the save below overwrites the original.
  auto kept = files::keep_copy_aside(path);
  if (!kept) return fail(Error(kept.error()).wrap("cannot keep the damaged offline channel file " + path + " aside"));
  OfflineChannel channel = fresh_channel(root, own_key, contact_key);
  // The damaged file held how far sending had got, and a fresh channel cannot know that, so
  // sending is closed. Saving at once makes the next load find this state.
  close_sending(channel.sending);
  if (auto saved = save_channel(channel, own_key, contact_key); !saved) return fail(saved.error());
  return channel;
}

Status save_channel(const OfflineChannel& channel, const PublicIdentity& own_key, const PublicIdentity& contact_key) {
  SecretBytes record = serialize_channel_record(channel);
  Bytes blob = seal_at_rest(profile::device_key().view(), labels::kOfflineChannelAtRest, record.view());
  record.reset();
  return files::write_file_atomic(channel_file_path(own_key, contact_key), blob);
}

bool remove_channel(const PublicIdentity& own_key, const PublicIdentity& contact_key) {
  const std::string path = channel_file_path(own_key, contact_key);
  // Also true when there was no file to remove.
  return files::remove_file(path) || files::read_file(path).status == files::ReadStatus::NotFound;
}

std::optional<std::uint64_t> read_poll_epoch() {
  auto r = files::read_file(poll_epoch_path());
  if (r.status != files::ReadStatus::Ok || r.data.size() != 8) return std::nullopt;
  return get_u64be(r.data);
}

void write_poll_epoch(std::uint64_t hour) {
  ByteArray<8> b = u64be(hour);
  (void)files::write_file_atomic(poll_epoch_path(), b);
}

}  // namespace quorlan::offline
