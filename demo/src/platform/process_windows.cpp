/*
 * Takes the program's words from the wide command line and converts them to UTF-8; show requests
 * do nothing here.
 */
#include <windows.h>

#include <shellapi.h>

#include "platform/process.h"
#include "platform/windows/win_text.h"

namespace quorlan::platform {

std::vector<std::string> command_line(int argc, char** argv) {
  int n = 0;
  // One allocation holds the array and its strings, so a single LocalFree releases both.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> words;
  for (int i = 0; i < n; ++i) words.push_back(windows::narrow(wide[i]));
  LocalFree(wide);
  return words;
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }
void hold_show_requests() {}
void request_show(long) {}

}  // namespace quorlan::platform
