// tray_poke.exe click|open|quit: plays the user at the notification-area icon of a running
// quorlan-demo.exe under Wine: a click on the icon, or the menu's "Open quorlan" or "Quit
// quorlan", posted to the window that receives the icon's messages. Exit status 1 when there is
// no such window.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HWND host = FindWindowW(L"quorlan-tray-host", nullptr);
  if (host == nullptr) return 1;
  constexpr UINT kTrayMessage = WM_APP + 1;
  if (std::strcmp(argv[1], "click") == 0) {
    PostMessageW(host, kTrayMessage, 1, WM_LBUTTONUP);
  } else if (std::strcmp(argv[1], "open") == 0) {
    PostMessageW(host, WM_COMMAND, MAKEWPARAM(1, 0), 0);
  } else if (std::strcmp(argv[1], "quit") == 0) {
    PostMessageW(host, WM_COMMAND, MAKEWPARAM(2, 0), 0);
  } else {
    return 2;
  }
  return 0;
}
