#include "cli/desktop_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/secret.h"
#include "store/files.h"

namespace quorlan::cli {
namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? v : nullptr;
}

// `path` as a folder of this user's that no one else may enter, made so if it is missing.
bool private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

std::string folder() {
  if (const char* run = env("XDG_RUNTIME_DIR")) {
    std::string dir = std::string(run) + "/quorlan";
    if (private_folder(dir)) return dir;
  }
  std::string cache;
  if (const char* c = env("XDG_CACHE_HOME")) {
    cache = c;
  } else if (const char* home = env("HOME")) {
    cache = std::string(home) + "/.cache";
  } else {
    return "";
  }
  ::mkdir(cache.c_str(), 0700);
  if (!private_folder(cache + "/quorlan")) return "";
  std::string dir = cache + "/quorlan/run";
  return private_folder(dir) ? dir : "";
}

std::string exe_of(long pid) {
  std::vector<char> buf(PATH_MAX + 1);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string exe(buf.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// The process's start time (in clock ticks since boot, from /proc/<pid>/stat): with the process id,
// it names one process, never a later one that was given the same number.
std::string started_at(long pid) {
  store::ReadResult read = store::posix().read("/proc/" + std::to_string(pid) + "/stat");
  if (read.status != store::ReadStatus::Ok) return "";
  std::string_view stat(reinterpret_cast<const char*>(read.data.data()), read.data.size());
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return "";
  stat.remove_prefix(close + 1);
  // Fields after the name: state is the first, the start time the twentieth.
  for (int field = 0; field < 20; ++field) {
    stat.remove_prefix(std::min(stat.size(), stat.find_first_not_of(' ')));
    std::size_t end = std::min(stat.size(), stat.find(' '));
    if (field == 19) return std::string(stat.substr(0, end));
    stat.remove_prefix(end);
  }
  return "";
}

const char* shows_text(InstanceRecord::Shows s) {
  switch (s) {
    case InstanceRecord::Shows::window: return "window";
    case InstanceRecord::Shows::browser: return "browser";
    case InstanceRecord::Shows::terminal: return "terminal";
  }
  return "";
}

// "<page url>\n<pid> <start time>\n<secret>\n<window|browser|terminal>\n"; anything else is no
// record.
std::optional<InstanceRecord> parse(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 4 || !lines[0].starts_with("http://") || lines[2].size() != 64) return std::nullopt;
  InstanceRecord r;
  r.page_url = lines[0];
  const std::string pid(lines[1].substr(0, lines[1].find(' ')));
  char* end = nullptr;
  r.pid = std::strtol(pid.c_str(), &end, 10);
  if (pid.empty() || *end != '\0' || r.pid <= 0 || pid.size() == lines[1].size()) return std::nullopt;
  r.started = lines[1].substr(pid.size() + 1);
  r.secret = lines[2];
  if (lines[3] == "window") {
    r.shows = InstanceRecord::Shows::window;
  } else if (lines[3] == "browser") {
    r.shows = InstanceRecord::Shows::browser;
  } else if (lines[3] == "terminal") {
    r.shows = InstanceRecord::Shows::terminal;
  } else {
    return std::nullopt;
  }
  return r;
}

}  // namespace

std::string url_with_secret(const std::string& page_url, const std::string& secret) {
  return page_url + "#secret=" + secret;
}

InstanceFile::InstanceFile(const std::string& directory, const std::string& name) : folder_(folder()) {
  if (folder_.empty()) return;
  // One record per profile: the profile's folder as the file system names it, and its name.
  char* real = ::realpath(directory.empty() ? "." : directory.c_str(), nullptr);
  if (real == nullptr) return;
  std::string key = std::string(real) + '\0' + name;
  std::free(real);
  const std::string id = to_hex(ByteView(sha256(as_bytes(key))).first(16));
  path_ = folder_ + "/gui-" + id;
  opener_ = folder_ + "/open-" + id + ".html";
}

InstanceFile::~InstanceFile() = default;

std::optional<InstanceRecord> InstanceFile::running() const {
  if (path_.empty()) return std::nullopt;
  store::ReadResult read = store::posix().read(path_, {.private_file = true});
  if (read.status != store::ReadStatus::Ok || read.owner != ::geteuid() || (read.mode & 077) != 0) {
    return std::nullopt;
  }
  SecretBytes text = SecretBytes::take(read.data);
  auto record = parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!record || record->pid == ::getpid()) return std::nullopt;
  // Alive, ours to signal, the same process that wrote the record (not a later one that got its
  // number) and this same program.
  if (::kill(static_cast<pid_t>(record->pid), 0) != 0) return std::nullopt;
  if (record->started.empty() || started_at(record->pid) != record->started) return std::nullopt;
  const std::string exe = exe_of(record->pid);
  if (exe.empty() || exe != exe_of(::getpid())) return std::nullopt;
  return record;
}

bool InstanceFile::write(const InstanceRecord& r) const {
  if (path_.empty()) return false;
  const std::string started = started_at(r.pid);
  if (started.empty()) return false;
  std::string text =
      r.page_url + "\n" + std::to_string(r.pid) + " " + started + "\n" + r.secret + "\n" + shows_text(r.shows) + "\n";
  bool ok = store::posix().replace(path_, as_bytes(text)).has_value();
  secure_wipe(text.data(), text.size());
  return ok;
}

void InstanceFile::remove_own() const {
  if (path_.empty()) return;
  store::ReadResult read = store::posix().read(path_, {.private_file = true});
  if (read.status != store::ReadStatus::Ok) return;
  SecretBytes text = SecretBytes::take(read.data);
  auto record = parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (record && record->pid == ::getpid()) {
    (void)store::posix().remove(path_);
    (void)store::posix().remove(opener_);
  }
}

std::string InstanceFile::write_opener(const std::string& target) const {
  if (opener_.empty()) return "";
  // The address goes into the page as a JavaScript string and an attribute: it is made of URL
  // characters only (no quotes, no '<'), as the server's own address and a hex secret are.
  std::string page =
      "<!DOCTYPE html><meta charset=\"utf-8\"><title>quorlan</title>"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      target +
      "\">"
      "<script>location.replace('" +
      target + "');</script>\n";
  bool ok = store::posix().replace(opener_, as_bytes(page)).has_value();
  secure_wipe(page.data(), page.size());
  return ok ? opener_ : "";
}

}  // namespace quorlan::cli
