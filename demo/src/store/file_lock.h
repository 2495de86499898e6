// An exclusive advisory lock (flock) on a lock file beside a profile file, held for one
// load–modify–save so that two processes of one profile never interleave their work on that file.
#pragma once

#include <string>

#include "quorlan/result.h"

namespace quorlan::files {

class FileLock {
 public:
  // Opens (creating, mode 0600) and locks `lock_path`; blocks until the lock is free. Fails when
  // the lock file cannot be opened or locked ("cannot lock <path>: <reason>"): the work must not
  // go on unlocked.
  static Result<FileLock> acquire(const std::string& lock_path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorlan::files
