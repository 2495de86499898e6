// The few POSIX file calls that the received-file writer uses and the Windows C library lacks.
// A received file is created with the access its folder gives new files (on Windows the user's
// own folders are closed to other users); the descriptor is not inherited by child processes.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/types.h>

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

inline int fchmod(int, int) { return 0; }

inline ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _write(fd, buf, static_cast<unsigned>(n));
}
