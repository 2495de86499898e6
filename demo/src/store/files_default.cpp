// The free functions of files.h: the system's file system (posix(), whichever form the build has)
// and the system clock.
#include "platform/clock.h"
#include "store/files.h"

namespace quorlan::store {

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

ReadResult read_file(const std::string& path) { return posix().read(path); }
Status write_file_atomic(const std::string& path, ByteView data) { return posix().replace(path, data); }
Status write_file_atomic(const std::string& path, ByteView data, const std::string& tmp_path) {
  return posix().replace(path, data, tmp_path);
}
Result<bool> create_file_exclusive(const std::string& path, ByteView data) {
  return posix().create_exclusive(path, data);
}
Result<std::string> keep_aside(const std::string& path, std::string_view suffix) {
  return posix().keep_aside(path, suffix, platform::system_clock().now_seconds());
}

}  // namespace quorlan::store
