/*
 * Takes a blocking exclusive flock on a lock file and ties it to the object's lifetime, so the
 * destructor gives the lock up when its holder goes away.
 */
#include "store/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "store/files.h"

namespace quorlan::files {

Result<FileLock> FileLock::acquire(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(errno_text(errno)).wrap("cannot lock " + lock_path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // close() may overwrite errno, so the reason is saved first.
      int e = errno;
      ::close(fd);
      return fail(Error(errno_text(e)).wrap("cannot lock " + lock_path));
    }
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace quorlan::files
