#include "store/received_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include "platform/windows/posix_io.h"
#endif

#include <cerrno>
#include <utility>

#include "quorlan/chat_records.h"
#include "store/files.h"

namespace quorlan::received_file {

Result<ReceivedFile> ReceivedFile::create(std::string_view received_name, std::uint64_t announced_size) {
  std::string path = received_file_name(received_name);
  // Decrypted content: readable by the owner only, also when an older file of that name is
  // truncated; a symbolic link planted under the name is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(files::errno_text(errno));
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(files::errno_text(e));
  }
  return ReceivedFile(fd, std::move(path), announced_size);
}

ReceivedFile::ReceivedFile(ReceivedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      written_(other.written_),
      announced_(other.announced_),
      overflowed_(other.overflowed_) {}

ReceivedFile& ReceivedFile::operator=(ReceivedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    written_ = other.written_;
    announced_ = other.announced_;
    overflowed_ = other.overflowed_;
  }
  return *this;
}

ReceivedFile::~ReceivedFile() { close(); }

void ReceivedFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Append ReceivedFile::append(ByteView chunk) {
  if (chunk.size() > announced_ - written_) {
    overflowed_ = true;
    return Append::Refused;
  }
  if (fd_ < 0) return Append::Failed;
  std::size_t done = 0;
  while (done < chunk.size()) {
    ssize_t n = ::pwrite(fd_, chunk.data() + done, chunk.size() - done, static_cast<off_t>(written_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Drop whatever part of the chunk did land, so that the file holds exactly the counted bytes.
      (void)::ftruncate(fd_, static_cast<off_t>(written_));
      return Append::Failed;
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += chunk.size();
  return Append::Written;
}

}  // namespace quorlan::received_file
