// The desktop facilities of the graphical interface: a native window whose whole client area is
// an embedded web view, a tray icon with a two-item menu, and the default browser as a fall-back.
// One implementation per operating system sits beside this header (desktop_gtk.cpp: GTK 3,
// WebKitGTK and an AppIndicator tray on Linux; desktop_win32.cpp: Win32, Shell_NotifyIcon and
// WebView2 on Windows, where no_view does not end run_window: the page goes to the browser and
// the tray stays); nothing outside this folder includes a window or web-view library. Everything here except
// quit_from_any_thread runs on the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quorlan::platform::desktop {

struct WindowSpec {
  std::string title;  // "quorlan"
  int width = 0;      // inner size in logical pixels
  int height = 0;
  std::string url;         // the page address the view loads, once (may carry a fragment)
  std::string origin;      // "http://127.0.0.1:8088": the view navigates only within it
  std::string profile;     // the web view keeps its storage apart per profile
  std::string open_label;  // tray menu: shows and focuses the window
  std::string quit_label;  // tray menu: ends the loop with status 0
  // Called each time the window is shown or hidden (iconified counts as hidden) or gains or
  // loses the focus, on the main thread.
  std::function<void(bool shown, bool focused)> on_window_state;
};

enum class Ending {
  quit,        // "Quit" was chosen from the tray menu
  stopped,     // quit_from_any_thread was called
  no_display,  // no window system to open a window on; nothing was shown
  no_view,     // the web view could not be created; the window is gone again
};

// Opens the window with the web view on `spec.url`, puts the icon and its menu in the tray and
// runs the event loop until one of the endings above. Closing the window hides it while a tray
// host shows the icon (a StatusNotifier watcher on the session bus or an XEmbed system tray);
// without one there would be no way back to a hidden window, so closing it ends the loop as
// "Quit" does. The "open" menu item, any activation of the tray icon and a SIGUSR2 sent to the
// process show the window again and give it the focus. A navigation of the view away from
// `spec.origin` (a dropped link, a redirect, a link to another site) does not happen: http and
// https addresses go to the default browser instead. Failing to create the window or the tray
// icon once a display is there stops the process ("window", "tray icon").
Ending run_window(const WindowSpec& spec);

// Ends a running run_window with Ending::stopped (or makes the next one end at once). Thread-safe.
void quit_from_any_thread();

// Messages that arrived, shown by the running window. Each is thread-safe and returns at once;
// the work is done on the main thread, in the order of the calls, and only while run_window runs.
//
// notify_message raises a notification through the session's notification service (the
// freedesktop notification interface on the session bus): `contact` as its title, `line` as its
// text; a newer one for the same contact takes the place of the last. Clicking it shows the
// window with the page on that contact's chat. Without a notification service nothing is shown.
void notify_message(const std::string& contact, const std::string& line);
// Takes the notification of `contact` away (its chat has been seen).
void withdraw_notification(const std::string& contact);
// The tray icon shows that `count` messages wait (an attention icon and the count beside it),
// or, for 0, that none does.
void show_waiting(std::size_t count);

// Starts the user's default browser on `url` without waiting for it; `on_failure` runs (on some
// other thread) if the browser could not be started or its launcher reported failure.
void open_in_browser(const std::string& url, void (*on_failure)(const std::string& url));

// The name of the folder, inside the application's own data folder, where the web view of
// `profile` keeps its storage: letters, digits, '-', '_' and (past the first byte) '.' as they
// are, every other byte as %XX. No profile name reaches outside its folder, shares one with
// another name, or takes a name starting with '.' (those are the application's own).
std::string profile_folder(std::string_view profile);

}  // namespace quorlan::platform::desktop
