// The file work of the journal store, all of it through the FileSystem seam: names beside the
// snapshot, a file written piece by piece, whole-file reads into one buffer, gradual removal and
// the listing of segments.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quorlan/bytes.h"
#include "quorlan/result.h"
#include "store/files.h"

namespace quorlan::relay {

// "<reason>" wrapped in `context` ("cannot write <path>: No space left on device").
Error errno_error(int err, std::string path, std::string context);

// The path with its extension replaced by `ext`; never the path itself or its temporary.
std::string with_extension(const std::string& path, std::string_view ext);

// A new file written piece by piece, each piece pushed to disk before the next, so that its dirty
// pages never pile up: a journal sync that has to wait for the file system's own journal would
// otherwise wait for all of them. Synced at the end; the directory is not synced. A file not
// finished is removed.
class PieceWriter {
 public:
  static constexpr std::size_t kPiece = 1u << 20;

  PieceWriter(store::FileSystem& fs, std::string path);
  ~PieceWriter();
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // False once a write failed; the failure is in finish().
  bool put(ByteView piece);
  // Syncs and closes the file; on failure it is removed.
  Status finish();
  std::size_t size() const { return size_; }

 private:
  store::FileSystem& fs_;
  std::string path_;
  std::unique_ptr<store::WritableFile> file_;
  Status st_;
  std::size_t size_ = 0;
};

// Creates `path` (replacing a leftover) with `data`, synced; the directory is not synced.
Status write_new_file(store::FileSystem& fs, const std::string& path, ByteView data);

// A whole file in one buffer, read straight into it: the compactor's inputs can be large, so no
// zero-filling and no copy on the way. A missing file reads as empty when `missing_ok`; errors
// name `what`.
Result<store::BufferResult> read_whole(store::FileSystem& fs, const std::string& path, const std::string& what,
                                       bool missing_ok);

// Removes a file that may be large a few MiB at a time, from its end. Freeing a large file at once
// (on a file system that discards freed blocks) keeps the disk busy for tens of milliseconds, and
// every journal sync waits meanwhile; in small steps the syncs get their turn in between.
void remove_gradually(store::FileSystem& fs, const std::string& path);

// The segments present beside `journal` ("<journal>" is number 0, "<journal>.<n>" number n), by
// number, as paths. A missing folder has none; a folder that cannot be listed is an error: segments it may hold must
// not be written over.
Result<std::map<std::uint64_t, std::string>> list_segments(store::FileSystem& fs, const std::string& journal);

}  // namespace quorlan::relay
