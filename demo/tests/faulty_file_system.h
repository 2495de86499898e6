// A real POSIX file system in which a chosen system call fails: the n-th open, read, write,
// fsync, rename, link, unlink, truncate, folder listing, mkdir or lock counted from arming fails
// once with a chosen errno, the way a full disk, an I/O error or a lack of file descriptors would
// make it fail. A write at an offset counts as a write, a data sync as an fsync; the write-back
// hint (sync_file_range) never fails.
#pragma once

#include <array>
#include <cerrno>
#include <mutex>

#include "store/files.h"

namespace quorlan::testing_fs {

class FaultyFileSystem : public store::PosixFileSystem {
 public:
  enum class Op { Open, Read, Write, Fsync, Rename, Link, Unlink, Truncate, List, Mkdir, Lock };
  static constexpr int kOps = 11;

  // The n-th call of `op` from now (1 for the next one) fails with `err`; other calls succeed.
  void fail_nth(Op op, int n, int err) {
    std::lock_guard lock(m_);
    auto& s = slots_[static_cast<std::size_t>(op)];
    s.calls = 0;
    s.fail_at = n;
    s.err = err;
  }
  void clear() {
    std::lock_guard lock(m_);
    slots_ = {};
  }
  // Whether an armed fault has fired.
  bool fired(Op op) const {
    std::lock_guard lock(m_);
    const auto& s = slots_[static_cast<std::size_t>(op)];
    return s.fail_at > 0 && s.calls >= s.fail_at;
  }

 protected:
  int sys_open(const char* path, int flags, mode_t mode) override {
    if (int e = fault(Op::Open)) return refuse(e);
    return PosixFileSystem::sys_open(path, flags, mode);
  }
  ssize_t sys_read(int fd, void* buf, std::size_t n) override {
    if (int e = fault(Op::Read)) return refuse(e);
    return PosixFileSystem::sys_read(fd, buf, n);
  }
  ssize_t sys_write(int fd, const void* buf, std::size_t n) override {
    if (int e = fault(Op::Write)) return refuse(e);
    return PosixFileSystem::sys_write(fd, buf, n);
  }
  int sys_fsync(int fd) override {
    if (int e = fault(Op::Fsync)) return refuse(e);
    return PosixFileSystem::sys_fsync(fd);
  }
  int sys_rename(const char* from, const char* to) override {
    if (int e = fault(Op::Rename)) return refuse(e);
    return PosixFileSystem::sys_rename(from, to);
  }
  int sys_rename_noreplace(const char* from, const char* to) override {
    if (int e = fault(Op::Rename)) return refuse(e);
    return PosixFileSystem::sys_rename_noreplace(from, to);
  }
  int sys_link(const char* from, const char* to) override {
    if (int e = fault(Op::Link)) return refuse(e);
    return PosixFileSystem::sys_link(from, to);
  }
  int sys_unlink(const char* path) override {
    if (int e = fault(Op::Unlink)) return refuse(e);
    return PosixFileSystem::sys_unlink(path);
  }
  ssize_t sys_pwrite(int fd, const void* buf, std::size_t n, off_t offset) override {
    if (int e = fault(Op::Write)) return refuse(e);
    return PosixFileSystem::sys_pwrite(fd, buf, n, offset);
  }
  int sys_fdatasync(int fd) override {
    if (int e = fault(Op::Fsync)) return refuse(e);
    return PosixFileSystem::sys_fdatasync(fd);
  }
  int sys_ftruncate(int fd, off_t size) override {
    if (int e = fault(Op::Truncate)) return refuse(e);
    return PosixFileSystem::sys_ftruncate(fd, size);
  }
  int sys_list(const char* dir, std::vector<std::string>& names) override {
    if (int e = fault(Op::List)) return refuse(e);
    return PosixFileSystem::sys_list(dir, names);
  }
  int sys_mkdir(const char* path, mode_t mode) override {
    if (int e = fault(Op::Mkdir)) return refuse(e);
    return PosixFileSystem::sys_mkdir(path, mode);
  }
  int sys_flock(int fd, int op) override {
    if (int e = fault(Op::Lock)) return refuse(e);
    return PosixFileSystem::sys_flock(fd, op);
  }

 private:
  struct Slot {
    int calls = 0;
    int fail_at = 0;  // 0: never
    int err = 0;
  };
  static int refuse(int e) {
    errno = e;
    return -1;
  }
  // The errno to fail this call with, or 0.
  int fault(Op op) {
    std::lock_guard lock(m_);
    auto& s = slots_[static_cast<std::size_t>(op)];
    if (s.fail_at == 0) return 0;
    return ++s.calls == s.fail_at ? s.err : 0;
  }

  mutable std::mutex m_;
  std::array<Slot, kOps> slots_{};
};

}  // namespace quorlan::testing_fs
