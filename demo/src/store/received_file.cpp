#include "store/received_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <direct.h>

#include "platform/windows/posix_io.h"
#endif
#ifndef O_BINARY
#define O_BINARY 0  // only Windows tells text files from binary ones
#endif

#include <cerrno>
#include <utility>

#include "quorlan/chat_records.h"
#include "store/files.h"

namespace quorlan::received_file {
namespace {

// Names tried for one received name before giving up.
constexpr unsigned kMaxNumber = 10000;

std::unexpected<CreateError> system_error(int e) { return std::unexpected(CreateError{false, files::errno_text(e)}); }

// The folder received files go to, made owner-only when it is not there; one that is a symbolic
// link or belongs to someone else is refused.
Status ensure_folder(const std::string& folder) {
#if defined(_WIN32)
  // A folder made in the user's profile takes its access list, which is closed to other users.
  if (::_mkdir(folder.c_str()) != 0 && errno != EEXIST) return fail(files::errno_text(errno));
  struct _stat64 st {};
  if (::_stat64(folder.c_str(), &st) != 0) return fail(files::errno_text(errno));
  if ((st.st_mode & _S_IFDIR) == 0) return fail(folder + " is not a folder");
  return {};
#else
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(files::errno_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(files::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(folder + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(folder + " belongs to another user");
  return {};
#endif
}

}  // namespace

std::string numbered_name(const std::string& saved_name, unsigned n) {
  if (n == 0) return saved_name;
  constexpr std::size_t kPrefix = 5;  // "recv-"
  std::size_t dot = saved_name.rfind('.');
  if (dot == std::string::npos || dot <= kPrefix) dot = saved_name.size();
  return saved_name.substr(0, dot) + "-" + std::to_string(n) + saved_name.substr(dot);
}

std::expected<ReceivedFile, CreateError> ReceivedFile::create(const std::string& folder,
                                                              std::string_view received_name,
                                                              std::uint64_t announced_size) {
  if (announced_size > kMaxFileSize) return std::unexpected(CreateError{true, {}});
  std::string prefix;
  if (!folder.empty()) {
    if (auto st = ensure_folder(folder); !st) return std::unexpected(CreateError{false, st.error().message()});
    prefix = folder + "/";
  }
  const std::string saved = received_file_name(received_name);
  for (unsigned n = 0; n < kMaxNumber; ++n) {
    std::string path = prefix + numbered_name(saved, n);
    // Decrypted content: readable by the owner only. O_EXCL: never an existing file, and never
    // through a symbolic link planted under the name (a link, even a dangling one, exists).
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_BINARY, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return system_error(errno);
    return ReceivedFile(fd, std::move(path), announced_size);
  }
  return system_error(EEXIST);
}

ReceivedFile::ReceivedFile(ReceivedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      written_(other.written_),
      announced_(other.announced_),
      overflowed_(other.overflowed_),
      kept_(std::exchange(other.kept_, true)) {}

ReceivedFile& ReceivedFile::operator=(ReceivedFile&& other) noexcept {
  if (this != &other) {
    if (!kept_) discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    written_ = other.written_;
    announced_ = other.announced_;
    overflowed_ = other.overflowed_;
    kept_ = std::exchange(other.kept_, true);
  }
  return *this;
}

ReceivedFile::~ReceivedFile() {
  if (!kept_) discard();
}

void ReceivedFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ReceivedFile::finish() {
  if (!complete()) {
    discard();
    return false;
  }
  close();
  kept_ = true;
  return true;
}

void ReceivedFile::discard() {
  close();
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
  kept_ = true;  // nothing left to remove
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
