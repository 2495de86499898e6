// Windows: the build has no Tor transport, so no child process is ever started; these forms only
// let the transport's code link, and say so if it were reached.
#include "platform/child_process.h"

namespace quorlan::platform {

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  pid_ = o.pid_;
  o.pid_ = -1;
  return *this;
}

ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>&) {
  return fail("cannot start " + program + ": this build starts no programs of its own");
}

bool ChildProcess::running() { return false; }

void ChildProcess::stop() {}

std::string find_program(const std::string&) { return {}; }

}  // namespace quorlan::platform
