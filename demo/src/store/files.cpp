/*
 * Implements the file system interface on POSIX calls, most of them through sys_ hooks that the
 * descriptor and lock objects use too. Whole files are written to a temporary, synced, and then
 * given their final name by rename or link, so a reader of that name finds either the old content
 * or the complete new one. Damaged files are set aside under names that are still free. The
 * lower-level calls return 0 or an errno value, while the whole-file operations return errors that
 * carry the path.
 */
#include "store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "quorlan/secret.h"

namespace quorlan::store {

std::string errno_text(int err) { return std::strerror(err); }

unsigned own_user_id() { return static_cast<unsigned>(::geteuid()); }

// The last cause is the innermost one; an error without causes gives its own message.
std::string reason_of(const Error& e) { return e.causes().empty() ? e.message() : e.causes().back(); }

namespace {

// The process id separates processes and the atomic counter separates threads, for example
// "a.tmp-412-0" and then "a.tmp-412-1". The temporary sits beside its target, so the later rename
// or link stays within one directory.
std::string unique_temp_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// "<verb> <path>: <the system's reason>", an I/O error about `path`.
std::unexpected<Error> failure(int err, std::string_view verb, const std::string& path) {
  return fail(Error::io(path, err, std::string(verb) + " " + path));
}

}  // namespace

int PosixFileSystem::sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t PosixFileSystem::sys_read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t PosixFileSystem::sys_write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int PosixFileSystem::sys_fsync(int fd) { return ::fsync(fd); }
int PosixFileSystem::sys_rename(const char* from, const char* to) { return ::rename(from, to); }
// Fails with EEXIST when `to` exists, where a plain rename would replace it.
int PosixFileSystem::sys_rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int PosixFileSystem::sys_link(const char* from, const char* to) { return ::link(from, to); }
int PosixFileSystem::sys_unlink(const char* path) { return ::unlink(path); }
ssize_t PosixFileSystem::sys_pwrite(int fd, const void* buf, std::size_t n, off_t offset) {
  return ::pwrite(fd, buf, n, offset);
}
int PosixFileSystem::sys_fdatasync(int fd) { return ::fdatasync(fd); }
int PosixFileSystem::sys_ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int PosixFileSystem::sys_sync_file_range(int fd, off_t offset, off_t n) {
  return ::sync_file_range(fd, offset, n,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}
int PosixFileSystem::sys_list(const char* dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return 0;
}
int PosixFileSystem::sys_mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int PosixFileSystem::sys_flock(int fd, int op) { return ::flock(fd, op); }

ReadResult PosixFileSystem::read(const std::string& path, ReadOptions options) {
  ReadResult r;
  int flags = O_RDONLY | O_CLOEXEC;
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // hanging on a FIFO with no writer, so the file type check below gets its turn.
  if (options.private_file) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = sys_open(path.c_str(), flags, 0);
  if (fd < 0) {
    r.error = errno;
    r.status = errno == ENOENT ? ReadStatus::NotFound : ReadStatus::Failed;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.error = errno;
    ::close(fd);
    return r;
  }
  r.owner = st.st_uid;
  // Drops the file type and keeps the permission and special bits: 0100600 becomes 0600.
  r.mode = st.st_mode & 07777;
  if (options.private_file && !S_ISREG(st.st_mode)) {
    r.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return r;
  }
  // Files hold keys and sealed records: no copy stays behind in the stack buffer, and reading
  // straight into the result (no reallocation while it grows) leaves none in freed memory.
  if (st.st_size > 0) r.data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = sys_read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      ::close(fd);
      secure_wipe(buf, sizeof buf);
      // clear() does not overwrite memory, so the partial data is wiped before it is dropped.
      secure_wipe(r.data.data(), r.data.size());
      r.data.clear();
      return r;
    }
    // Only a zero-byte read ends the loop; the size from fstat serves just to reserve space.
    if (n == 0) break;
    r.data.insert(r.data.end(), buf, buf + n);
  }
  ::close(fd);
  secure_wipe(buf, sizeof buf);
  r.status = ReadStatus::Ok;
  return r;
}

Status PosixFileSystem::replace(const std::string& path, ByteView data) {
  return write_via(path, data, unique_temp_for(path));
}

Status PosixFileSystem::replace(const std::string& path, ByteView data, const std::string& tmp_path) {
  (void)sys_unlink(tmp_path.c_str());  // a stale temporary left by a crash, or one with other permissions
  return write_via(path, data, tmp_path);
}

// True means this call put the file under `path`, false that the name was already taken; other
// failures are errors.
Result<bool> PosixFileSystem::create_exclusive(const std::string& path, ByteView data) {
  std::string tmp = unique_temp_for(path);
  if (Status st = write_temp(data, tmp); !st) return fail(st.error());
  // link() publishes the complete file under its name only if the name is still free.
  int rc = sys_link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink below may change errno.
  int e = errno;
  if (rc != 0 && (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP)) {
    // No hard links on this file system: an ordinary replace (the last writer wins).
    if (::access(path.c_str(), F_OK) == 0) {
      (void)sys_unlink(tmp.c_str());
      return false;
    }
    if (sys_rename(tmp.c_str(), path.c_str()) != 0) {
      e = errno;
      (void)sys_unlink(tmp.c_str());
      return failure(e, "cannot create", path);
    }
    sync_dir_of(path);
    return true;
  }
  (void)sys_unlink(tmp.c_str());
  // The temporary name is gone in either case; after a successful link the data lives on under
  // `path`.
  if (rc != 0) {
    if (e == EEXIST) return false;
    return failure(e, "cannot create", path);
  }
  sync_dir_of(path);
  return true;
}

// The order matters: the data is synced before the rename, so a crash cannot leave the final name
// on unwritten content, and the directory is synced last to make the new name durable.
Status PosixFileSystem::write_via(const std::string& path, ByteView data, const std::string& tmp) {
  if (Status st = write_temp(data, tmp); !st) return st;
  if (sys_rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    (void)sys_unlink(tmp.c_str());
    return failure(e, "cannot replace", path);
  }
  sync_dir_of(path);
  return {};
}

// The result is dropped: the new name is already in place when this runs, so callers report
// success either way.
void PosixFileSystem::sync_dir_of(const std::string& path) { (void)sync_dir(dir_of(path)); }

// Writes and syncs a new owner-only file at `tmp`; removes it again on failure.
Status PosixFileSystem::write_temp(ByteView data, const std::string& tmp) {
  // O_EXCL makes an existing file at `tmp` an error, so nothing is written into a file someone
  // else created.
  int fd = sys_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure(errno, "cannot create", tmp);
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data: if 4096 of 10000 bytes go out, the next call starts
    // at 4096 with 5904 left.
    ssize_t n = sys_write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      (void)sys_unlink(tmp.c_str());
      return failure(e, "cannot write", tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (sys_fsync(fd) != 0) {
    // Kept before close and unlink, which may overwrite errno.
    int e = errno;
    ::close(fd);
    (void)sys_unlink(tmp.c_str());
    return failure(e, "cannot sync", tmp);
  }
  ::close(fd);
  return {};
}

// Moves the file away, so `path` is free afterwards. Names run from "a.bad-100" to "a.bad-100-1",
// "a.bad-100-2" and on until one is free; the name used is returned.
Result<std::string> PosixFileSystem::keep_aside(const std::string& path, std::string_view suffix,
                                                std::uint64_t now_seconds) {
  std::string base = path + "." + std::string(suffix) + "-" + std::to_string(now_seconds);
  std::string target = base;
  for (int i = 1;; ++i) {
    // Never over an earlier kept-aside file, even when another process picks the same name.
    if (sys_rename_noreplace(path.c_str(), target.c_str()) == 0) return target;
    if (errno == EINVAL || errno == ENOSYS) break;  // the file system cannot refuse to replace
    if (int e = errno; e != EEXIST) return fail(Error::io(path, e));
    target = base + "-" + std::to_string(i);
  }
  // Without a refusing rename, free names are looked for first and the plain rename follows.
  for (int i = 1; ::access(target.c_str(), F_OK) == 0; ++i) target = base + "-" + std::to_string(i);
  if (sys_rename(path.c_str(), target.c_str()) != 0) {
    int e = errno;
    return fail(Error::io(path, e));
  }
  return target;
}

// Leaves `path` in place. A hard link serves as the copy because replace() puts a new file under
// the name instead of writing into the old one; writing to `path` in place would change the kept
// file too.
Result<std::string> PosixFileSystem::keep_copy_aside(const std::string& path, std::string_view suffix,
                                                     std::uint64_t now_seconds) {
  std::string base = path + "." + std::string(suffix) + "-" + std::to_string(now_seconds);
  std::string target = base;
  for (int i = 1;; ++i) {
    if (sys_link(path.c_str(), target.c_str()) == 0) {
      sync_dir_of(target);
      return target;
    }
    if (errno != EEXIST) break;
    target = base + "-" + std::to_string(i);
  }
  // These errors mean that no link can be made here, or that the file has reached its link limit,
  // so a real copy is tried. Others, such as a missing source, are returned.
  if (int e = errno; e != EPERM && e != ENOTSUP && e != EOPNOTSUPP && e != EMLINK) return fail(Error::io(path, e));
  // No hard links here: a copy, published only under a free name.
  ReadResult r = read(path);
  if (r.status != ReadStatus::Ok) return fail(Error::io(path, r.error));
  for (int i = 1;; ++i) {
    // False means the name was taken in the meantime, so the next number is tried.
    auto created = create_exclusive(target, r.data);
    if (!created) return fail(created.error());
    if (*created) return target;
    target = base + "-" + std::to_string(i);
  }
}

Status PosixFileSystem::remove(const std::string& path) {
  // A file that is already gone counts as removed, so the call can be repeated.
  if (sys_unlink(path.c_str()) != 0 && errno != ENOENT) return failure(errno, "cannot remove", path);
  return {};
}

// A descriptor open for writing; every call goes through the hooks of the file system.
class PosixFileSystem::File final : public WritableFile {
 public:
  // Takes over `fd` and closes it on destruction. The file system is held by reference and must
  // outlive the object.
  File(PosixFileSystem& fs, int fd, std::uint64_t size) : fs_(fs), fd_(fd), size_(size) {}
  ~File() override { ::close(fd_); }

  // Returns 0 once all bytes are written, or an errno value; after an error, part of the data may
  // already be in the file.
  int write(ByteView data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = fs_.sys_write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }
  // Leaves the descriptor's own position alone. On Linux, a descriptor opened with O_APPEND
  // appends whatever the offset, so offsets hold only in the other modes.
  int write_at(std::uint64_t offset, ByteView data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = fs_.sys_pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      // No progress without an error would loop forever, so it is reported as an I/O error.
      if (n == 0) return EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }
  // fdatasync also flushes the metadata needed to read the data back, such as a grown size, but
  // not timestamps.
  int sync() override { return fs_.sys_fdatasync(fd_) == 0 ? 0 : errno; }
  int truncate(std::uint64_t size) override {
    return fs_.sys_ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }
  // Pushes the range towards the disk without reporting errors. It writes no file metadata and
  // flushes no disk cache, so durability still depends on sync().
  void write_back(std::uint64_t offset, std::uint64_t n) override {
    (void)fs_.sys_sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n));
  }
  // The size seen when the file was opened; later writes and truncations do not change it.
  std::uint64_t size_at_open() const override { return size_; }

 private:
  PosixFileSystem& fs_;
  int fd_;
  std::uint64_t size_;
};

class PosixFileSystem::Lock final : public HeldLock {
 public:
  // Owns a descriptor that already holds the lock, and gives up both when destroyed.
  Lock(PosixFileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~Lock() override {
    (void)fs_.sys_flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  PosixFileSystem& fs_;
  int fd_;
};

// Reads into a single allocation sized from fstat; bytes added to the file after that are not
// read.
BufferResult PosixFileSystem::read_buffer(const std::string& path) {
  BufferResult out;
  int fd = sys_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    out.error = errno;
    if (errno == ENOENT) out.status = ReadStatus::NotFound;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
    ::close(fd);
    return out;
  }
  const std::size_t want = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  // At least one byte is requested, so an empty file still gives a non-null buffer. The nothrow
  // form turns a failed allocation into a result the caller can tell apart through
  // `out_of_memory`.
  out.bytes.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(want, 1)]);
  if (!out.bytes) {
    out.error = ENOMEM;
    out.out_of_memory = true;
    ::close(fd);
    return out;
  }
  while (out.size < want) {
    // Each call asks for at most 1 GiB, so a 3 GiB file takes at least three reads.
    ssize_t n = sys_read(fd, out.bytes.get() + out.size, std::min<std::size_t>(want - out.size, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      ::close(fd);
      return out;
    }
    // The file became shorter since fstat; the result is still Ok, and `size` gives the bytes
    // really read.
    if (n == 0) break;
    out.size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.status = ReadStatus::Ok;
  return out;
}

OpenResult PosixFileSystem::open_write(const std::string& path, OpenMode mode) {
  int flags = O_WRONLY | O_CLOEXEC;
  switch (mode) {
    // O_EXCL makes an existing name an error, even when it is a symbolic link.
    case OpenMode::CreateNew: flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case OpenMode::Truncate: flags |= O_CREAT | O_TRUNC; break;
    case OpenMode::Append: flags |= O_APPEND; break;
    // Neither creates nor truncates; sequential writes start at offset 0 and overwrite what is
    // there.
    case OpenMode::Existing: break;
  }
  OpenResult out;
  int fd = sys_open(path.c_str(), flags, 0600);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  std::uint64_t size = 0;
  // The other two modes start with an empty file, so their size stays 0 without asking.
  if (mode == OpenMode::Append || mode == OpenMode::Existing) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      out.error = errno;
      ::close(fd);
      return out;
    }
    size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  }
  out.file = std::make_unique<File>(*this, fd, size);
  return out;
}

int PosixFileSystem::sync_dir(const std::string& dir) {
  // A new or renamed entry is durable only once its directory is synced. O_DIRECTORY makes the
  // open fail when `dir` is something else.
  int dfd = sys_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return errno;
  int err = sys_fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  return err;
}

ListResult PosixFileSystem::list(const std::string& dir) {
  ListResult out;
  if (sys_list(dir.c_str(), out.names) != 0) {
    out.error = errno;
    // Names gathered before the error are dropped, so a failed listing is not mistaken for a short
    // one.
    out.names.clear();
  }
  return out;
}

int PosixFileSystem::make_dir(const std::string& path) { return sys_mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }

PathInfo PosixFileSystem::info(const std::string& path) {
  PathInfo out;
  struct stat st {};
  // lstat describes a symbolic link itself, so a link to a directory is not reported as a
  // directory.
  if (::lstat(path.c_str(), &st) != 0) {
    out.error = errno;
    return out;
  }
  out.is_dir = S_ISDIR(st.st_mode);
  out.owner = st.st_uid;
  return out;
}

// Counts the space open to unprivileged users: 1000 blocks of 4096 bytes give 4,096,000. A failed
// query gives 0, the same as a full disk. The block count is widened first so that the product is
// computed in 64 bits.
std::uint64_t PosixFileSystem::free_bytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return std::uint64_t{st.f_bavail} * st.f_frsize;
}

int PosixFileSystem::rename(const std::string& from, const std::string& to) {
  return sys_rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::link(const std::string& from, const std::string& to) {
  return sys_link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

LockResult PosixFileSystem::lock(const std::string& path) {
  LockResult out;
  // Created when missing but never truncated, since only the lock on it matters.
  int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  // LOCK_EX without LOCK_NB waits for the current holder; a signal that interrupts the wait just
  // starts it again.
  while (sys_flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      out.error = errno;
      ::close(fd);
      return out;
    }
  }
  out.lock = std::make_unique<Lock>(*this, fd);
  return out;
}

FileSystem& posix() {
  // Built on first use, which the language makes thread-safe, and shared by all callers.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace quorlan::store
