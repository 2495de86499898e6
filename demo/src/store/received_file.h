// A file a peer sends during a live chat, saved as "recv-<sanitised name>" in a folder (the
// working directory for console chats, the profile's received folder for the window): created
// owner-only under a name of its own (never over an existing file or through a symbolic link:
// "recv-photo.png", then "recv-photo-1.png", ...), never grown past the size its header announced
// nor past kMaxFileSize, and removed again unless it arrived whole. One object per transfer; not
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <memory>

#include "quorlan/bytes.h"
#include "quorlan/result.h"
#include "store/files.h"

namespace quorlan::store {

// The largest file a chat takes: a header announcing more is refused before anything is created.
inline constexpr std::uint64_t kMaxFileSize = 16ull * 1024 * 1024;
inline constexpr std::string_view kMaxFileSizeText = "16 MiB";

enum class Append {
  Written,  // the whole chunk is in the file
  Refused,  // the chunk would take the file past its announced size; nothing was written
  Failed,   // the system refused the write; the file is as it was before the chunk
};

struct CreateError {
  bool too_large = false;  // the announced size is above kMaxFileSize
  std::string reason;      // otherwise the system's reason ("Permission denied", ...)
};

class ReceivedFile {
 public:
  // Creates the file for a header announcing `received_name` and `announced_size` bytes in
  // `folder` ("" for the working directory; a folder that is not there is made, owner-only).
  static std::expected<ReceivedFile, CreateError> create(const std::string& folder, std::string_view received_name,
                                                         std::uint64_t announced_size,
                                                         store::FileSystem& fs = store::posix());

  ReceivedFile(ReceivedFile&& other) noexcept;
  ReceivedFile& operator=(ReceivedFile&& other) noexcept;
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;
  // A file that was not kept by finish() is removed.
  ~ReceivedFile();

  // Appends one chunk; a chunk is taken whole or not at all.
  Append append(ByteView chunk);
  // Closes the file and keeps it when exactly the announced bytes arrived and none was refused;
  // otherwise removes it. True when kept.
  bool finish();
  // Closes and removes the file (an interrupted transfer).
  void discard();

  const std::string& path() const { return path_; }
  std::uint64_t written() const { return written_; }
  std::uint64_t announced() const { return announced_; }
  // True once any chunk has been refused for passing the announced size.
  bool overflowed() const { return overflowed_; }
  bool complete() const { return written_ == announced_ && !overflowed_; }

 private:
  ReceivedFile(store::FileSystem& fs, std::unique_ptr<store::WritableFile> file, std::string path,
               std::uint64_t announced)
      : fs_(&fs), file_(std::move(file)), path_(std::move(path)), announced_(announced) {}
  void close();

  store::FileSystem* fs_;
  std::unique_ptr<store::WritableFile> file_;
  std::string path_;
  std::uint64_t written_ = 0;
  std::uint64_t announced_ = 0;
  bool overflowed_ = false;
  bool kept_ = false;
};

// The name the n-th file of one received name gets: "recv-photo.png", "recv-photo-1.png", ...
// (the number goes before the last extension; a name without one, or one made only of it, ends
// with it). Pure.
std::string numbered_name(const std::string& saved_name, unsigned n);

}  // namespace quorlan::store
