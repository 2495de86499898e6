// An exclusive advisory lock on a lock file beside a profile file (flock on POSIX, LockFileEx on
// Windows), held for one load–modify–save so that two processes of one profile never interleave
// their work on that file.
#pragma once

#include <memory>
#include <string>

#include "quorlan/result.h"
#include "store/files.h"

namespace quorlan::store {

class FileLock {
 public:
  // Opens (creating, mode 0600) and locks `lock_path`; blocks until the lock is free. Fails when
  // the lock file cannot be opened or locked ("cannot lock <path>: <reason>"): the work must not
  // go on unlocked.
  static Result<FileLock> acquire(const std::string& lock_path, FileSystem& fs = posix());
  FileLock(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() = default;

 private:
  explicit FileLock(std::unique_ptr<HeldLock> held) : held_(std::move(held)) {}
  std::unique_ptr<HeldLock> held_;
};

}  // namespace quorlan::store
