// The desktop facilities on Windows (placeholder until the Win32 window and tray are in).
#include <windows.h>

#include "platform/desktop/desktop.h"
#include "platform/windows/win_text.h"

namespace quorlan::platform::desktop {

Ending run_window(const WindowSpec&) { return Ending::no_view; }

void quit_from_any_thread() {}

void open_in_browser(const std::string& url, void (*on_failure)(const std::string& url)) {
  // cmd /C start "" <address>: the command interpreter hands the address to the default browser.
  std::wstring command = L"cmd.exe /C start \"\" " + windows::wide(url);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    if (on_failure != nullptr) on_failure(url);
    return;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace quorlan::platform::desktop
