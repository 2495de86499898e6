// The running desktop application of this user for one profile, found again by a later launch:
// a record in a folder of the user's own (the runtime folder, $XDG_RUNTIME_DIR/quorlan, else
// ~/.cache/quorlan/run; 0700), readable by its owner only since it holds the launch's secret.
// Nothing that merely answers on a port is ever taken for this application.
#pragma once

#include <optional>
#include <string>

namespace quorlan::cli {

struct InstanceRecord {
  enum class Shows { window, browser, terminal };
  std::string page_url;  // "http://127.0.0.1:8088/"
  long pid = 0;
  std::string secret;
  Shows shows = Shows::window;
  std::string started;  // the process's start time; set when the record is read
};

class InstanceFile {
 public:
  // The record of the profile `name` in `directory` (its profile files' folder). Without a
  // private folder to keep it in, there is none: every launch then starts on its own.
  InstanceFile(const std::string& directory, const std::string& name);
  ~InstanceFile();
  InstanceFile(const InstanceFile&) = delete;
  InstanceFile& operator=(const InstanceFile&) = delete;

  // The record of a process of this user still running this executable, if there is one.
  std::optional<InstanceRecord> running() const;
  // Replaces the record whole (owner-only); false if it could not be written.
  bool write(const InstanceRecord& record) const;
  // Removes the record if it is this process's own.
  void remove_own() const;
  // Writes (owner-only) a small page that sends the browser on to `url_with_secret` and returns
  // its path; "" if it could not be written. Its path may be seen by anyone, its contents not.
  std::string write_opener(const std::string& url_with_secret) const;

 private:
  std::string folder_;
  std::string path_;  // "" when there is no private folder
  std::string opener_;
};

// "http://127.0.0.1:8088/#secret=<hex>": the page's address as handed to its owner.
std::string url_with_secret(const std::string& page_url, const std::string& secret);

}  // namespace quorlan::cli
