/*
 * Turns the file system's lock result into a FileLock, or into an error naming the path.
 */
#include "store/file_lock.h"

namespace quorlan::store {

Result<FileLock> FileLock::acquire(const std::string& lock_path, FileSystem& fs) {
  LockResult r = fs.lock(lock_path);
  if (!r.lock) return fail(Error(errno_text(r.error)).wrap("cannot lock " + lock_path));
  return FileLock(std::move(r.lock));
}

}  // namespace quorlan::store
