// Whole-file access for profile and relay files: read, atomic owner-only replace, keep-aside of
// unreadable files, removal. Every write goes through write_file_atomic. Thread-safe.
#pragma once

#include <string>

#include "quorlan/bytes.h"
#include "quorlan/result.h"

namespace quorlan::files {

enum class ReadStatus { Ok, NotFound, Failed };

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  Bytes data;
  int error = 0;  // errno of a failed read
};

ReadResult read_file(const std::string& path);

// Writes `data` to a temporary sibling created with mode 0600, fsyncs it, renames it over `path`
// and fsyncs the directory. On failure the previous file is left untouched.
Status write_file_atomic(const std::string& path, ByteView data);
// The same with a fixed temporary path (replaced if a stale one exists). Writers of one target
// must be serialised by the caller.
Status write_file_atomic(const std::string& path, ByteView data, const std::string& tmp_path);

// Publishes `data` (mode 0600, synced) under `path` only if no file has that name yet: true when
// this call created it, false when another file was there first (left untouched).
Result<bool> create_file_exclusive(const std::string& path, ByteView data);

// Renames an existing file to "<path>.unreadable-<unix seconds>" (a counter is added when that
// name is taken; an existing kept-aside file is never replaced). Returns the new name, or an error when nothing could be moved.
Result<std::string> keep_aside(const std::string& path, std::string_view suffix = "unreadable");

// Like keep_aside, but leaves `path` in place: the kept copy is a second name of the same file
// (a copy where the file system has no hard links). The caller then replaces `path` atomically,
// so that at every moment one of the two names holds the old content.
Result<std::string> keep_copy_aside(const std::string& path, std::string_view suffix = "unreadable");

bool remove_file(const std::string& path);

std::string errno_text(int err);

}  // namespace quorlan::files
