// FileLock on Windows: an exclusive LockFileEx on the whole lock file, which is created with the
// owner-only access list. The lock goes with the handle, as flock's goes with the descriptor.
#include <windows.h>

#include <io.h>

#include "platform/windows/win_text.h"
#include "store/file_lock.h"
#include "store/files.h"

namespace quorlan::files {

namespace win = platform::windows;

Result<FileLock> FileLock::acquire(const std::string& lock_path) {
  win::SecurityDescriptor sd = win::owner_only_descriptor();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  HANDLE h = CreateFileW(win::wide(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sd ? &sa : nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error(errno_text(win::errno_of(GetLastError()))).wrap("cannot lock " + lock_path));
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    int e = win::errno_of(GetLastError());
    CloseHandle(h);
    return fail(Error(errno_text(e)).wrap("cannot lock " + lock_path));
  }
  // The descriptor owns the handle from here on; closing it releases the lock.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    CloseHandle(h);
    return fail(Error("no descriptor for the lock").wrap("cannot lock " + lock_path));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    OVERLAPPED whole{};
    UnlockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), 0, MAXDWORD, MAXDWORD, &whole);
    _close(fd_);
  }
}

}  // namespace quorlan::files
