/*
 * Implements the process calls with argv as given, getpid and the SIGUSR2 signal.
 */
#include <unistd.h>

#include <csignal>

#include "platform/process.h"

namespace quorlan::platform {

std::vector<std::string> command_line(int argc, char** argv) { return {argv, argv + argc}; }

long current_process_id() { return static_cast<long>(::getpid()); }
// The default action of SIGUSR2 would end the process.
void hold_show_requests() { std::signal(SIGUSR2, SIG_IGN); }
void request_show(long pid) { ::kill(static_cast<pid_t>(pid), SIGUSR2); }

}  // namespace quorlan::platform
