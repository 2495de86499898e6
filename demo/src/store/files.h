// File access for profile and relay files: whole-file reads, atomic owner-only replace, exclusive
// create, keep-aside of unreadable files, removal; and, for the relay's journal, received files
// and lock files, files written piece by piece, folder listing and sync, renames, links and
// advisory locks.
//
// FileSystem is the seam: PosixFileSystem does the work over a handful of system calls, each one
// a virtual hook, so that a test can make exactly one of them fail (see the fault-injecting file
// system of the tests). The free functions below use the process's PosixFileSystem. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/result.h"

namespace quorlan::store {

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

// A whole file in one buffer that is not zero-filled first: for large inputs read once.
struct BufferResult {
  ReadStatus status = ReadStatus::Failed;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  int error = 0;               // errno of a failed read
  bool out_of_memory = false;  // no buffer of the file's size could be had
  ByteView view() const { return {bytes.get(), size}; }
};

// How open_write opens a file. Every file it creates is owner-only (0600).
enum class OpenMode {
  CreateNew,  // a new file; EEXIST when anything has the name (a symbolic link too, never followed)
  Truncate,   // created, or emptied when it exists
  Append,     // an existing file; write() adds at its end
  Existing,   // an existing file, written at offsets
};

// A file open for writing; closed when dropped. Each call returns 0 or the errno it failed with.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the current position (the end, for an appending file).
  [[nodiscard]] virtual int write(ByteView data) = 0;
  // Writes all of `data` at `offset` (a short write fails with EIO).
  [[nodiscard]] virtual int write_at(std::uint64_t offset, ByteView data) = 0;
  // Pushes the file's data to the disk (not necessarily its metadata).
  [[nodiscard]] virtual int sync() = 0;
  [[nodiscard]] virtual int truncate(std::uint64_t size) = 0;
  // Starts writing `n` bytes from `offset` to the disk and waits for them, so that dirty pages do
  // not pile up; a hint whose failure changes nothing.
  virtual void write_back(std::uint64_t offset, std::uint64_t n) = 0;
  // The file's size when it was opened.
  virtual std::uint64_t size_at_open() const = 0;
};

struct OpenResult {
  std::unique_ptr<WritableFile> file;  // null on failure
  int error = 0;
};

struct ListResult {
  std::vector<std::string> names;  // every entry but "." and "..", in no particular order
  int error = 0;
};

// What a path names, without following a symbolic link there.
struct PathInfo {
  int error = 0;  // ENOENT when nothing is there
  bool is_dir = false;
  unsigned owner = 0;  // as ReadResult::owner
};

// An exclusive advisory lock, released when dropped.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};

struct LockResult {
  std::unique_ptr<HeldLock> lock;  // null on failure
  int error = 0;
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

  // Reads a whole file as read() does, into a buffer of its own.
  virtual BufferResult read_buffer(const std::string& path) = 0;
  virtual OpenResult open_write(const std::string& path, OpenMode mode) = 0;
  // Pushes the entries of a folder (new, renamed and removed names) to the disk: 0 or errno.
  [[nodiscard]] virtual int sync_dir(const std::string& dir) = 0;
  virtual ListResult list(const std::string& dir) = 0;
  // Creates an owner-only folder: 0 or errno (EEXIST when the name is taken).
  [[nodiscard]] virtual int make_dir(const std::string& path) = 0;
  virtual PathInfo info(const std::string& path) = 0;
  // Bytes this process may still write on the file system holding `dir` (0 when that cannot be read).
  virtual std::uint64_t free_bytes(const std::string& dir) = 0;
  // Renames `from` over `to` (replacing it): 0 or errno.
  [[nodiscard]] virtual int rename(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` the second name `to` (which must be free): 0 or errno.
  [[nodiscard]] virtual int link(const std::string& from, const std::string& to) = 0;
  // Opens (creating, owner-only) and locks `path` exclusively; blocks until the lock is free.
  virtual LockResult lock(const std::string& path) = 0;
};

// The folder part of a path ("." for a bare name, "/" for a file at the root).
std::string dir_of(const std::string& path);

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
  BufferResult read_buffer(const std::string& path) override;
  OpenResult open_write(const std::string& path, OpenMode mode) override;
  int sync_dir(const std::string& dir) override;
  ListResult list(const std::string& dir) override;
  int make_dir(const std::string& path) override;
  PathInfo info(const std::string& path) override;
  std::uint64_t free_bytes(const std::string& dir) override;
  int rename(const std::string& from, const std::string& to) override;
  int link(const std::string& from, const std::string& to) override;
  LockResult lock(const std::string& path) override;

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
  virtual ssize_t sys_pwrite(int fd, const void* buf, std::size_t n, off_t offset);
  virtual int sys_fdatasync(int fd);
  virtual int sys_ftruncate(int fd, off_t size);
  virtual int sys_sync_file_range(int fd, off_t offset, off_t n);
  virtual int sys_list(const char* dir, std::vector<std::string>& names);  // opendir/readdir/closedir
  virtual int sys_mkdir(const char* path, mode_t mode);
  virtual int sys_flock(int fd, int op);

 private:
  class File;
  class Lock;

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
// keep_aside stamped with the current time of the system clock.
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

}  // namespace quorlan::store
