// The free functions of files.h: the system's file system (posix(), whichever form the build has)
// and the wall clock.
#include <ctime>

#include "store/files.h"

namespace quorlan::files {

ReadResult read_file(const std::string& path) { return posix().read(path); }
Status write_file_atomic(const std::string& path, ByteView data) { return posix().replace(path, data); }
Status write_file_atomic(const std::string& path, ByteView data, const std::string& tmp_path) {
  return posix().replace(path, data, tmp_path);
}
Result<bool> create_file_exclusive(const std::string& path, ByteView data) {
  return posix().create_exclusive(path, data);
}
Result<std::string> keep_aside(const std::string& path, std::string_view suffix) {
  const std::time_t now = std::time(nullptr);
  return posix().keep_aside(path, suffix, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

}  // namespace quorlan::files
