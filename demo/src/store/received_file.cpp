#include "store/received_file.h"

#include <cerrno>
#include <utility>

#include "quorlan/chat_records.h"

namespace quorlan::store {
namespace {

// Names tried for one received name before giving up.
constexpr unsigned kMaxNumber = 10000;

std::unexpected<CreateError> system_error(int e) { return std::unexpected(CreateError{false, store::errno_text(e)}); }

// The folder received files go to, made owner-only when it is not there; one that is a symbolic
// link or belongs to someone else is refused.
Status ensure_folder(store::FileSystem& fs, const std::string& folder) {
  if (int e = fs.make_dir(folder); e != 0 && e != EEXIST) return fail(store::errno_text(e));
  store::PathInfo info = fs.info(folder);
  if (info.error != 0) return fail(store::errno_text(info.error));
  if (!info.is_dir) return fail(folder + " is not a folder");
  if (info.owner != store::own_user_id()) return fail(folder + " belongs to another user");
  return {};
}

}  // namespace

std::string numbered_name(const std::string& saved_name, unsigned n) {
  if (n == 0) return saved_name;
  constexpr std::size_t kPrefix = 5;  // "recv-"
  std::size_t dot = saved_name.rfind('.');
  if (dot == std::string::npos || dot <= kPrefix) dot = saved_name.size();
  return saved_name.substr(0, dot) + "-" + std::to_string(n) + saved_name.substr(dot);
}

std::expected<ReceivedFile, CreateError> ReceivedFile::create(const std::string& folder, std::string_view received_name,
                                                              std::uint64_t announced_size, store::FileSystem& fs) {
  if (announced_size > kMaxFileSize) return std::unexpected(CreateError{true, {}});
  std::string prefix;
  if (!folder.empty()) {
    if (auto st = ensure_folder(fs, folder); !st) return std::unexpected(CreateError{false, st.error().message()});
    prefix = folder + "/";
  }
  const std::string saved = received_file_name(received_name);
  for (unsigned n = 0; n < kMaxNumber; ++n) {
    std::string path = prefix + numbered_name(saved, n);
    // Decrypted content: readable by the owner only. A new file only: never an existing one, and
    // never through a symbolic link planted under the name (a link, even a dangling one, exists).
    store::OpenResult opened = fs.open_write(path, store::OpenMode::CreateNew);
    if (!opened.file && opened.error == EEXIST) continue;
    if (!opened.file) return system_error(opened.error);
    return ReceivedFile(fs, std::move(opened.file), std::move(path), announced_size);
  }
  return system_error(EEXIST);
}

ReceivedFile::ReceivedFile(ReceivedFile&& other) noexcept
    : fs_(other.fs_),
      file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      written_(other.written_),
      announced_(other.announced_),
      overflowed_(other.overflowed_),
      kept_(std::exchange(other.kept_, true)) {}

ReceivedFile& ReceivedFile::operator=(ReceivedFile&& other) noexcept {
  if (this != &other) {
    if (!kept_) discard();
    fs_ = other.fs_;
    file_ = std::move(other.file_);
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

void ReceivedFile::close() { file_.reset(); }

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
  if (!kept_ && !path_.empty()) (void)fs_->remove(path_);
  kept_ = true;  // nothing left to remove
}

Append ReceivedFile::append(ByteView chunk) {
  if (chunk.size() > announced_ - written_) {
    overflowed_ = true;
    return Append::Refused;
  }
  if (!file_) return Append::Failed;
  if (file_->write_at(written_, chunk) != 0) {
    // Drop whatever part of the chunk did land, so that the file holds exactly the counted bytes.
    (void)file_->truncate(written_);
    return Append::Failed;
  }
  written_ += chunk.size();
  return Append::Written;
}

}  // namespace quorlan::store
