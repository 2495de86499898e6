#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "quorlan/secret.h"

namespace quorlan::files {

std::string errno_text(int err) { return std::strerror(err); }

ReadResult read_file(const std::string& path) {
  ReadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    r.status = errno == ENOENT ? ReadStatus::NotFound : ReadStatus::Failed;
    return r;
  }
  // Files hold keys and sealed records: no copy stays behind in the stack buffer, and reading
  // straight into the result (no reallocation while it grows) leaves none in freed memory.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) r.data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      ::close(fd);
      secure_wipe(buf, sizeof buf);
      secure_wipe(r.data.data(), r.data.size());
      r.data.clear();
      return r;
    }
    if (n == 0) break;
    r.data.insert(r.data.end(), buf, buf + n);
  }
  ::close(fd);
  secure_wipe(buf, sizeof buf);
  r.status = ReadStatus::Ok;
  return r;
}

static std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

static Status write_via(const std::string& path, ByteView data, const std::string& tmp);
static Status write_temp(ByteView data, const std::string& tmp);
static void sync_dir_of(const std::string& path);

static std::string unique_temp_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

Status write_file_atomic(const std::string& path, ByteView data) { return write_via(path, data, unique_temp_for(path)); }

Result<bool> create_file_exclusive(const std::string& path, ByteView data) {
  std::string tmp = unique_temp_for(path);
  if (Status st = write_temp(data, tmp); !st) return fail(st.error());
  // link() publishes the complete file under its name only if the name is still free.
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  if (rc != 0 && (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP)) {
    // No hard links on this file system: an ordinary replace (the last writer wins).
    if (::access(path.c_str(), F_OK) == 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      e = errno;
      ::unlink(tmp.c_str());
      return fail(Error(errno_text(e)).wrap("cannot create " + path));
    }
    sync_dir_of(path);
    return true;
  }
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (e == EEXIST) return false;
    return fail(Error(errno_text(e)).wrap("cannot create " + path));
  }
  sync_dir_of(path);
  return true;
}

Status write_file_atomic(const std::string& path, ByteView data, const std::string& tmp_path) {
  ::unlink(tmp_path.c_str());  // a stale temporary left by a crash, or one with other permissions
  return write_via(path, data, tmp_path);
}

static Status write_via(const std::string& path, ByteView data, const std::string& tmp) {
  if (Status st = write_temp(data, tmp); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error(errno_text(e)).wrap("cannot replace " + path));
  }
  sync_dir_of(path);
  return {};
}

static void sync_dir_of(const std::string& path) {
  int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Writes and syncs a new owner-only file at `tmp`; removes it again on failure.
static Status write_temp(ByteView data, const std::string& tmp) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(errno_text(errno)).wrap("cannot create " + tmp));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(Error(errno_text(e)).wrap("cannot write " + tmp));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Error(errno_text(e)).wrap("cannot sync " + tmp));
  }
  ::close(fd);
  return {};
}

Result<std::string> keep_aside(const std::string& path, std::string_view suffix) {
  std::string base = path + "." + std::string(suffix) + "-" + std::to_string(std::time(nullptr));
  std::string target = base;
  for (int i = 1;; ++i) {
    // Never over an earlier kept-aside file, even when another process picks the same name.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EINVAL || errno == ENOSYS) break;  // the file system cannot refuse to replace
    if (errno != EEXIST) return fail(errno_text(errno));
    target = base + "-" + std::to_string(i);
  }
  for (int i = 1; ::access(target.c_str(), F_OK) == 0; ++i) target = base + "-" + std::to_string(i);
  if (::rename(path.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
  return target;
}

Result<std::string> keep_copy_aside(const std::string& path, std::string_view suffix) {
  std::string base = path + "." + std::string(suffix) + "-" + std::to_string(std::time(nullptr));
  std::string target = base;
  for (int i = 1;; ++i) {
    if (::link(path.c_str(), target.c_str()) == 0) {
      sync_dir_of(target);
      return target;
    }
    if (errno != EEXIST) break;
    target = base + "-" + std::to_string(i);
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return fail(errno_text(errno));
  // No hard links here: a copy, published only under a free name.
  ReadResult r = read_file(path);
  if (r.status != ReadStatus::Ok) return fail(errno_text(r.error));
  for (int i = 1;; ++i) {
    auto created = create_file_exclusive(target, r.data);
    if (!created) return fail(created.error());
    if (*created) return target;
    target = base + "-" + std::to_string(i);
  }
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace quorlan::files
