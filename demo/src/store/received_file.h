// A file a peer sends during a live chat, saved as "recv-<sanitised name>" in the working
// directory: created owner-only without following a symbolic link planted under that name, and
// never grown past the size its header announced. One object per transfer; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorlan/bytes.h"
#include "quorlan/result.h"

namespace quorlan::received_file {

enum class Append {
  Written,  // the whole chunk is in the file
  Refused,  // the chunk would take the file past its announced size; nothing was written
  Failed,   // the system refused the write; the file is as it was before the chunk
};

class ReceivedFile {
 public:
  // Creates (or truncates) the file for a header announcing `received_name` and `announced_size`
  // bytes. The error message is the system's reason ("Too many levels of symbolic links", ...).
  static Result<ReceivedFile> create(std::string_view received_name, std::uint64_t announced_size);

  ReceivedFile(ReceivedFile&& other) noexcept;
  ReceivedFile& operator=(ReceivedFile&& other) noexcept;
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;
  ~ReceivedFile();

  // Appends one chunk; a chunk is taken whole or not at all.
  Append append(ByteView chunk);
  // Closes the file; what was written stays. Further appends fail.
  void close();

  const std::string& path() const { return path_; }
  std::uint64_t written() const { return written_; }
  std::uint64_t announced() const { return announced_; }
  // True once any chunk has been refused for passing the announced size.
  bool overflowed() const { return overflowed_; }

 private:
  ReceivedFile(int fd, std::string path, std::uint64_t announced)
      : fd_(fd), path_(std::move(path)), announced_(announced) {}

  int fd_ = -1;
  std::string path_;
  std::uint64_t written_ = 0;
  std::uint64_t announced_ = 0;
  bool overflowed_ = false;
};

}  // namespace quorlan::received_file
