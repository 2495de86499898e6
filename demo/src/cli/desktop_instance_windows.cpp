// InstanceFile on Windows: there is no private runtime folder for the record, so every launch
// starts on its own (a second launch on a taken address ends at the bind, as the server reports
// it). The browser is handed the page's address itself: on Windows a process's command line is
// readable by its own user and administrators only, so the secret in it stays the user's.
#include "cli/desktop_instance.h"

namespace quorlan::cli {

std::string url_with_secret(const std::string& page_url, const std::string& secret) {
  return page_url + "#secret=" + secret;
}

InstanceFile::InstanceFile(const std::string&, const std::string&) {}
InstanceFile::~InstanceFile() = default;

std::optional<InstanceRecord> InstanceFile::running() const { return std::nullopt; }
bool InstanceFile::write(const InstanceRecord&) const { return false; }
void InstanceFile::remove_own() const {}
std::string InstanceFile::write_opener(const std::string& url_with_secret) const { return url_with_secret; }

}  // namespace quorlan::cli
