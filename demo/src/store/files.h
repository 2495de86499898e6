// Whole-file access for profile and relay files: read, atomic owner-only replace, exclusive
// create, keep-aside of unreadable files, removal. Every write goes through an atomic replace.
//
// FileSystem is the seam: PosixFileSystem does the work over a handful of system calls, each one
// a virtual hook, so that a test can make exactly one of them fail (see the fault-injecting file
// system of the tests). The free functions below use the process's PosixFileSystem. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "quorlan/bytes.h"
#include "quorlan/result.h"

namespace quorlan::files {

enum class ReadStatus { Ok, NotFound, Failed };

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  Bytes data;
  int error = 0;       // errno of a failed read
  unsigned owner = 0;  // of the file read: its owner's user id
  unsigned mode = 0;   // and its permission bits (st_mode & 07777)
};

struct ReadOptions {
  // A private file: a symbolic link at the path is not followed (the read fails with ELOOP),
  // and anything but a regular file fails (EISDIR for a directory, EINVAL otherwise) without
  // blocking on it.
  bool private_file = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual ReadResult read(const std::string& path, ReadOptions options = {}) = 0;
  // Writes `data` to a temporary sibling created with mode 0600, fsyncs it, renames it over
  // `path` and fsyncs the directory. On failure the previous file is left untouched.
  virtual Status replace(const std::string& path, ByteView data) = 0;
  // The same with a fixed temporary path (replaced if a stale one exists). Writers of one target
  // must be serialised by the caller.
  virtual Status replace(const std::string& path, ByteView data, const std::string& tmp_path) = 0;
  // Publishes `data` (mode 0600, synced) under `path` only if no file has that name yet: true
  // when this call created it, false when another file was there first (left untouched).
  virtual Result<bool> create_exclusive(const std::string& path, ByteView data) = 0;
  // Renames an existing file to "<path>.<suffix>-<now_seconds>" (a counter is added when that
  // name is taken; an existing kept-aside file is never replaced). Returns the new name.
  virtual Result<std::string> keep_aside(const std::string& path, std::string_view suffix,
                                         std::uint64_t now_seconds) = 0;
  // Like keep_aside, but leaves `path` in place: the kept copy is a second name of the same file
  // (a copy where the file system has no hard links). The caller then replaces `path`
  // atomically, so that at every moment one of the two names holds the old content.
  virtual Result<std::string> keep_copy_aside(const std::string& path, std::string_view suffix,
                                              std::uint64_t now_seconds) = 0;
  // Removes `path`; a file that is not there is not an error.
  virtual Status remove(const std::string& path) = 0;
};

class PosixFileSystem : public FileSystem {
 public:
  ReadResult read(const std::string& path, ReadOptions options = {}) override;
  Status replace(const std::string& path, ByteView data) override;
  Status replace(const std::string& path, ByteView data, const std::string& tmp_path) override;
  Result<bool> create_exclusive(const std::string& path, ByteView data) override;
  Result<std::string> keep_aside(const std::string& path, std::string_view suffix, std::uint64_t now_seconds) override;
  Result<std::string> keep_copy_aside(const std::string& path, std::string_view suffix,
                                      std::uint64_t now_seconds) override;
  Status remove(const std::string& path) override;

 protected:
  // The system calls underneath: each returns what the system call returns and leaves errno set
  // on failure.
  virtual int sys_open(const char* path, int flags, mode_t mode);
  virtual ssize_t sys_read(int fd, void* buf, std::size_t n);
  virtual ssize_t sys_write(int fd, const void* buf, std::size_t n);
  virtual int sys_fsync(int fd);
  virtual int sys_rename(const char* from, const char* to);
  virtual int sys_rename_noreplace(const char* from, const char* to);
  virtual int sys_link(const char* from, const char* to);
  virtual int sys_unlink(const char* path);

 private:
  Status write_via(const std::string& path, ByteView data, const std::string& tmp);
  Status write_temp(ByteView data, const std::string& tmp);
  void sync_dir_of(const std::string& path);
};

// The one PosixFileSystem of the process.
FileSystem& posix();

ReadResult read_file(const std::string& path);
Status write_file_atomic(const std::string& path, ByteView data);
Status write_file_atomic(const std::string& path, ByteView data, const std::string& tmp_path);
Result<bool> create_file_exclusive(const std::string& path, ByteView data);
// keep_aside stamped with the current time.
Result<std::string> keep_aside(const std::string& path, std::string_view suffix = "unreadable");

std::string errno_text(int err);
// The owner that ReadResult::owner names for a file of the user running this process.
unsigned own_user_id();
// The innermost cause of a file-system error: the system's reason ("No space left on device").
std::string reason_of(const Error& e);
// A failed file operation told as what the caller was doing: "<context>: <the system's reason>",
// e.g. "cannot save <path>: No space left on device", with the kind of `e` (an I/O error's path
// and errno) kept.
inline Error rewrap(const Error& e, std::string context) { return e.innermost().wrap(std::move(context)); }

}  // namespace quorlan::files
