// Child processes: starting a program with arguments (its output discarded), asking whether it
// still runs, and stopping it. Used to run a tor of the program's own.
#pragma once

#include <string>
#include <vector>

#include "quorlan/result.h"

namespace quorlan::platform {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  // Stops the child (terminate, then kill after a grace period) and reaps it.
  ~ChildProcess();

  // Starts `program` (looked up in PATH) with `args`; standard input, output and error are
  // /dev/null.
  static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args);

  // False once the child has exited (it is then reaped).
  bool running();
  int pid() const { return pid_; }
  void stop();

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
};

// The absolute path of `program` as PATH finds it; empty when there is none.
std::string find_program(const std::string& program);

}  // namespace quorlan::platform
