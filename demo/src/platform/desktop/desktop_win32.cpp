// The desktop facilities on Windows: a Win32 window for the embedded view, a notification-area
// icon (Shell_NotifyIcon) with the icon resource 1 of the executable and a two-item menu, and the
// command interpreter ("cmd /C start "" <address>", no console window) as the browser fall-back.
//
// The embedded view is a WebView2 view, reached through its loader at run time
// (WebView2Loader.dll beside the executable or on the search path). Where there is no loader or
// no runtime, the window is not shown: the page opens in the default browser, the tray icon
// stays, and its menu opens the page again ("Open quorlan") or ends the application ("Quit
// quorlan"); the server keeps running meanwhile. The tray icon is also there with the window:
// closing the window hides it, the menu or a click on the icon shows it again.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/desktop/desktop.h"
#include "platform/desktop/webview2.h"
#include "platform/windows/win_text.h"

namespace quorlan::platform::desktop {

namespace {

namespace win = platform::windows;

// The tray menu's items, and the message the tray icon reports through.
constexpr UINT kOpenItem = 1;
constexpr UINT kQuitItem = 2;
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kStopMessage = WM_APP + 2;
constexpr UINT kNoticeMessage = WM_APP + 3;  // a notice waits in g_notices
constexpr UINT kTrayId = 1;
constexpr wchar_t kHostClass[] = L"quorlan-tray-host";
constexpr wchar_t kWindowClass[] = L"quorlan-window";
constexpr wchar_t kBrowserArguments[] =
    L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

std::atomic<HWND> g_host{nullptr};
std::atomic<bool> g_stop{false};

// What other threads ask the tray to show, taken in order on the main thread.
struct Notice {
  enum Kind { message, withdraw, waiting } kind;
  std::string contact;
  std::string line;
  std::size_t count = 0;
};
std::mutex g_notices_mutex;
std::deque<Notice> g_notices;

void post_notice(Notice notice) {
  {
    std::lock_guard lock(g_notices_mutex);
    g_notices.push_back(std::move(notice));
  }
  if (HWND host = g_host) PostMessageW(host, kNoticeMessage, 0, 0);
}

// Copies `text` into a fixed wide field, cut to fit.
template <std::size_t N>
void put_text(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = platform::windows::wide(text);
  const std::size_t n = std::min(wide.size(), N - 1);
  std::copy_n(wide.data(), n, field);
  field[n] = L'\0';
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(win::errno_of(GetLastError())));
  std::fflush(stderr);
  std::abort();
}

struct Shell {
  const WindowSpec* spec = nullptr;
  HWND host = nullptr;    // receives the tray icon's and the menu's messages; never shown
  HWND window = nullptr;  // the view's window, until the view turns out not to be possible
  std::unique_ptr<WebView> view;
  HMENU menu = nullptr;
  UINT taskbar_created = 0;
  Ending ending = Ending::quit;
  bool windowed = false;  // the embedded view is up (otherwise the page is in the browser)

  void show_page() {
    // Without a view the page lives in the browser: hand it the address again.
    if (!windowed) {
      open_in_browser(spec->url, nullptr);
      return;
    }
    ShowWindow(window, SW_SHOW);
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    SetFocus(window);
  }

  // Tells the application whether the window is on screen and has the focus. Without the view the
  // page is in the browser, which the application cannot see: it counts as not on screen.
  void report_state() {
    if (!spec->on_window_state) return;
    const bool shown = windowed && window != nullptr && IsWindowVisible(window) && !IsIconic(window);
    spec->on_window_state(shown, shown && GetForegroundWindow() == window);
  }

  // A balloon from the tray icon for a message, the count of waiting messages in its tooltip.
  void take_notices() {
    std::deque<Notice> notices;
    {
      std::lock_guard lock(g_notices_mutex);
      notices.swap(g_notices);
    }
    for (const Notice& n : notices) {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = host;
      nid.uID = kTrayId;
      switch (n.kind) {
        case Notice::message:
          nid.uFlags = NIF_INFO;
          nid.dwInfoFlags = NIIF_INFO;
          put_text(nid.szInfoTitle, n.contact);
          put_text(nid.szInfo, n.line.empty() ? std::string(" ") : n.line);
          break;
        case Notice::withdraw:
          nid.uFlags = NIF_INFO;  // an empty text takes the balloon away
          break;
        case Notice::waiting:
          nid.uFlags = NIF_TIP;
          put_text(nid.szTip, n.count == 0 ? spec->title : spec->title + " (" + std::to_string(n.count) + ")");
          break;
      }
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
  }

  void view_ready() {
    windowed = true;
    show_page();
  }

  void view_failed() {
    windowed = false;
    if (window != nullptr) {
      HWND w = window;
      window = nullptr;
      DestroyWindow(w);
    }
    open_in_browser(spec->url, nullptr);
  }

  bool add_icon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = host;
    nid.uID = kTrayId;
    nid.uFlags = NIF_MESSAGE;
    nid.uCallbackMessage = kTrayMessage;
    const int size = GetSystemMetrics(SM_CXSMICON);
    nid.hIcon =
        static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    if (nid.hIcon != nullptr) nid.uFlags |= NIF_ICON;  // without the resource: an icon without an image
    return Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }

  void remove_icon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = host;
    nid.uID = kTrayId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void pop_menu() {
    POINT at{};
    GetCursorPos(&at);
    SetForegroundWindow(host);  // so that the menu closes when the pointer leaves it
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, host, nullptr);
    PostMessageW(host, WM_NULL, 0, 0);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == taskbar_created && taskbar_created != 0) {
      add_icon();  // the notification area was created anew (the shell restarted)
      return 0;
    }
    switch (msg) {
      case kTrayMessage:
        switch (LOWORD(lp)) {
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU: pop_menu(); break;
          case WM_LBUTTONUP:
          case WM_LBUTTONDBLCLK:
          case NIN_BALLOONUSERCLICK: show_page(); break;
          default:
            // With the window, any event of the icon (the pointer over it too) shows it.
            if (windowed) show_page();
            break;
        }
        return 0;
      case WM_COMMAND:
        if (LOWORD(wp) == kOpenItem) show_page();
        if (LOWORD(wp) == kQuitItem) {
          ending = Ending::quit;
          PostQuitMessage(0);
        }
        return 0;
      case kStopMessage:
        ending = Ending::stopped;
        PostQuitMessage(0);
        return 0;
      case kNoticeMessage: take_notices(); return 0;
      default: return DefWindowProcW(host, msg, wp, lp);
    }
  }
};

LRESULT window_event(Shell& shell, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      if (shell.view) shell.view->fit();
      return 0;
    case WM_CLOSE:
      ShowWindow(hwnd, SW_HIDE);  // the application goes on in the tray
      shell.report_state();
      return 0;
    case WM_ACTIVATE:
    case WM_SHOWWINDOW: {
      const LRESULT r = DefWindowProcW(hwnd, msg, wp, lp);
      shell.report_state();
      return r;
    }
    default: return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  }
  auto* shell = reinterpret_cast<Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return shell != nullptr ? window_event(*shell, hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

// The view's storage: %LOCALAPPDATA%\quorlan\webview\<profile folder>, made if missing.
std::wstring user_data_folder(const std::string& profile) {
  wchar_t base[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring path = base;
  for (const std::wstring& part :
       {std::wstring(L"quorlan"), std::wstring(L"webview"), win::wide(profile_folder(profile))}) {
    path += L"\\" + part;
    CreateDirectoryW(path.c_str(), nullptr);
  }
  return path;
}

// The window's outer size for an inner size in logical pixels, at the screen's scale.
SIZE outer_size(int width, int height, DWORD style) {
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  RECT r{0, 0, MulDiv(width, dpi, 96), MulDiv(height, dpi, 96)};
  AdjustWindowRectEx(&r, style, FALSE, 0);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

LRESULT CALLBACK host_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* shell = static_cast<Shell*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    shell->host = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
  }
  auto* shell = reinterpret_cast<Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return shell != nullptr ? shell->handle(msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

Ending run_window(const WindowSpec& spec) {
  Shell shell;
  shell.spec = &spec;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = host_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kHostClass;
  if (RegisterClassExW(&wc) == 0) fatal("window");
  const std::wstring title = win::wide(spec.title);
  if (CreateWindowExW(0, kHostClass, title.c_str(), WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr, nullptr,
                      instance, &shell) == nullptr) {
    fatal("window");
  }
  shell.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  shell.menu = CreatePopupMenu();
  const std::wstring open_label = win::wide(spec.open_label);
  const std::wstring quit_label = win::wide(spec.quit_label);
  if (shell.menu == nullptr || !AppendMenuW(shell.menu, MF_STRING, kOpenItem, open_label.c_str()) ||
      !AppendMenuW(shell.menu, MF_STRING, kQuitItem, quit_label.c_str())) {
    fatal("tray icon");
  }

  // The window waits, hidden, for the view: shown once the page is in it, or gone again when
  // no view can be made (and the page goes to the browser).
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  WNDCLASSEXW wwc{};
  wwc.cbSize = sizeof wwc;
  wwc.lpfnWndProc = window_proc;
  wwc.hInstance = instance;
  wwc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wwc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wwc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wwc) == 0) fatal("window");
  const SIZE outer = outer_size(spec.width, spec.height, WS_OVERLAPPEDWINDOW);
  shell.window = CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                 outer.cx, outer.cy, nullptr, nullptr, instance, &shell);
  if (shell.window == nullptr) fatal("window");

  if (!shell.add_icon()) fatal("tray icon");
  g_host = shell.host;
  if (g_stop) PostMessageW(shell.host, kStopMessage, 0, 0);
  PostMessageW(shell.host, kNoticeMessage, 0, 0);  // notices asked for before the loop began

  WebViewRequest request;
  request.window = shell.window;
  request.url = win::wide(spec.url);
  request.origin = win::wide(spec.origin);
  request.arguments = kBrowserArguments;
  request.user_data = user_data_folder(spec.profile);
  request.ready = [&shell] { shell.view_ready(); };
  request.failed = [&shell] { shell.view_failed(); };
  request.leave = [](const std::wstring& uri) { open_in_browser(win::narrow(uri), nullptr); };
  shell.view = WebView::start(std::move(request));

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  g_host = nullptr;
  shell.remove_icon();
  shell.view.reset();
  if (shell.window != nullptr) DestroyWindow(shell.window);
  DestroyMenu(shell.menu);
  DestroyWindow(shell.host);
  return shell.ending;
}

void quit_from_any_thread() {
  g_stop = true;
  if (HWND host = g_host) PostMessageW(host, kStopMessage, 0, 0);
}

void notify_message(const std::string& contact, const std::string& line) {
  post_notice(Notice{Notice::message, contact, line});
}

void withdraw_notification(const std::string& contact) { post_notice(Notice{Notice::withdraw, contact, {}}); }

void show_waiting(std::size_t count) { post_notice(Notice{Notice::waiting, {}, {}, count}); }

void open_in_browser(const std::string& url, void (*on_failure)(const std::string& url)) {
  // cmd /C start "" <address>: the command interpreter hands the address to the default browser;
  // the empty argument is the title "start" would otherwise take the address for. The command
  // interpreter gives & | < > ^ % ! ( ) and quotes meanings of their own, so an address with any
  // character beyond the page address's own (a link the page led to) goes to the shell's
  // ShellExecute instead, which takes it as one word.
  const bool plain = std::all_of(url.begin(), url.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr(":/.#=?_-[]", c) != nullptr;
  });
  if (!plain) {
    const std::wstring target = win::wide(url);
    auto rc =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32 && on_failure != nullptr) on_failure(url);
    return;
  }
  std::wstring command = L"cmd.exe /C start \"\" " + win::wide(url);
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
