// The process as the desktop application sees it: its id, and the request by which another
// launch asks a running window to show itself (SIGUSR2 on POSIX; on Windows no launch finds
// another, so there is none). process_posix.cpp, process_windows.cpp.
#pragma once

#include <string>
#include <vector>

namespace quorlan::platform {

// The program's words as UTF-8: argv as given on POSIX; on Windows the wide command line (argv
// there is in the ANSI code page, which cannot hold every character).
std::vector<std::string> command_line(int argc, char** argv);

long current_process_id();
// Until the window takes them over, show requests do not end the process.
void hold_show_requests();
// Asks process `pid` to show its window.
void request_show(long pid);

}  // namespace quorlan::platform
