#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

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
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      ::close(fd);
      r.data.clear();
      return r;
    }
    if (n == 0) break;
    r.data.insert(r.data.end(), buf, buf + n);
  }
  ::close(fd);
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

Status write_file_atomic(const std::string& path, ByteView data) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  return write_via(path, data, tmp);
}

Status write_file_atomic(const std::string& path, ByteView data, const std::string& tmp_path) {
  ::unlink(tmp_path.c_str());  // a stale temporary left by a crash, or one with other permissions
  return write_via(path, data, tmp_path);
}

static Status write_via(const std::string& path, ByteView data, const std::string& tmp) {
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
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error(errno_text(e)).wrap("cannot replace " + path));
  }
  int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> keep_aside(const std::string& path, std::string_view suffix) {
  std::string base = path + "." + std::string(suffix) + "-" + std::to_string(std::time(nullptr));
  std::string target = base;
  for (int i = 1; ::access(target.c_str(), F_OK) == 0; ++i) target = base + "-" + std::to_string(i);
  if (::rename(path.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
  return target;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace quorlan::files
