/*
 * Does the journal's file work through a FileSystem and turns its error numbers into Status or
 * Result values. New files go through PieceWriter, which holds its first failure in st_ until
 * finish() returns it, so callers may ignore what put() returns. Removal is best effort: its
 * result is dropped.
 */
#include "relay/journal_files.h"

#include <algorithm>
#include <cerrno>

#include "relay/relay_store.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs

Error errno_error(int err, std::string path, std::string context) {
  return Error::io(std::move(path), err, std::move(context));
}

std::string with_extension(const std::string& path, std::string_view ext) {
  std::string tmp = temp_path_for(path);  // "<stem>.tmp"
  // Cutting three characters drops "tmp" but keeps the dot: "relay.snap" with "journal" gives
  // "relay.journal". If the path already has that name, the extension is appended instead, giving
  // "relay.journal.journal".
  std::string out = tmp.substr(0, tmp.size() - 3) + std::string(ext);
  return out == path || out == tmp ? path + "." + std::string(ext) : out;
}

PieceWriter::PieceWriter(store::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {
  store::OpenResult opened = fs_.open_write(path_, store::OpenMode::Truncate);
  if (!opened.file) st_ = fail(errno_error(opened.error, path_, "cannot create " + path_));
  file_ = std::move(opened.file);
}

PieceWriter::~PieceWriter() {
  if (file_) {
    file_.reset();
    (void)fs_.remove(path_);  // not finished
  }
}

bool PieceWriter::put(ByteView piece) {
  // Testing st_ first also protects file_, which is null when the constructor could not open the
  // path.
  for (std::size_t off = 0; st_ && off < piece.size(); off += kPiece) {
    const std::size_t n = std::min(kPiece, piece.size() - off);
    if (int e = file_->write(piece.subspan(off, n)); e != 0) st_ = fail(errno_error(e, path_, "cannot write " + path_));
    // A first piece under 1 MiB is left to the sync in finish(); a 2.5 MiB put pushes out all
    // three of its pieces.
    if (st_ && (size_ > 0 || n == kPiece)) file_->write_back(size_, n);
    size_ += n;
  }
  return st_.has_value();
}

Status PieceWriter::finish() {
  if (st_) {
    if (int e = file_->sync(); e != 0) st_ = fail(errno_error(e, path_, "cannot sync " + path_));
  }
  // Resetting file_ also tells the destructor there is nothing left to remove, so a finished file
  // stays. Neither put() nor finish() may follow.
  file_.reset();
  if (!st_) (void)fs_.remove(path_);
  return st_;
}

Status write_new_file(store::FileSystem& fs, const std::string& path, ByteView data) {
  PieceWriter w(fs, path);
  w.put(data);
  return w.finish();
}

Result<store::BufferResult> read_whole(store::FileSystem& fs, const std::string& path, const std::string& what,
                                       bool missing_ok) {
  store::BufferResult r = fs.read_buffer(path);
  if (r.status == store::ReadStatus::Ok) return r;
  if (r.status == store::ReadStatus::NotFound && missing_ok) return store::BufferResult{};
  if (r.out_of_memory) return fail(Error("out of memory").wrap("cannot read " + what));
  return fail(errno_error(r.error, path, "cannot read " + what));
}

void remove_gradually(store::FileSystem& fs, const std::string& path) {
  constexpr std::uint64_t kStep = 4 << 20;
  if (store::OpenResult opened = fs.open_write(path, store::OpenMode::Existing); opened.file) {
    // A 10 MiB file is cut to 6, then 2, then removed. The condition keeps the subtraction from
    // wrapping, and a failed cut just leads straight to the removal.
    for (std::uint64_t size = opened.file->size_at_open(); size > kStep;) {
      size -= kStep;
      if (opened.file->truncate(size) != 0) break;
    }
  }
  (void)fs.remove(path);
}

Result<std::map<std::uint64_t, std::string>> list_segments(store::FileSystem& fs, const std::string& journal) {
  std::map<std::uint64_t, std::string> out;
  const std::string dir = store::dir_of(journal);
  const auto slash = journal.rfind('/');
  const std::string prefix = slash == std::string::npos ? journal : journal.substr(slash + 1);
  store::ListResult listed = fs.list(dir);
  if (listed.error == ENOENT) return out;  // no folder yet: no segments (the setup reports it)
  if (listed.error != 0) return fail(errno_error(listed.error, dir, "cannot list the relay journal folder " + dir));
  for (const std::string& name : listed.names) {
    if (name == prefix) {
      out[0] = journal;
      continue;
    }
    // The size test comes before the index, and also rejects a name ending at the dot.
    if (!name.starts_with(prefix) || name.size() <= prefix.size() + 1 || name[prefix.size()] != '.') continue;
    std::string_view num = std::string_view(name).substr(prefix.size() + 1);
    // Eighteen digits always fit in 64 bits, so stoull cannot throw; a suffix such as "spare" is
    // skipped here.
    if (num.size() > 18 || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint64_t n = std::stoull(std::string(num));
    // Number 0 belongs to the bare journal name, so a ".0" suffix is ignored.
    if (n > 0) out[n] = journal + "." + std::to_string(n);
  }
  return out;
}

}  // namespace quorlan::relay
