#include "desktop/app.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/console.h"
#include "platform/desktop/desktop.h"
#include "platform/process.h"

namespace quorlan::desktop {

using cli::url_with_secret;
namespace {

// "http://127.0.0.1:8088/#…" → "127.0.0.1:8088".
std::string host_port(const std::string& url) {
  std::string rest = url.substr(url.find("//") + 2);
  return rest.substr(0, rest.find('/'));
}

// Nothing could show the page here (no display, as in an SSH session, or no browser): say where
// it is served and how to reach it from another machine. The line goes to the user's own
// terminal only, since the address carries the launch's secret.
void print_where_to_open(const std::string& url) {
  const std::string addr = host_port(url);
  std::string port = addr.substr(addr.rfind(':') + 1);
  std::string local = url;
  local.replace(local.find(addr), addr.size(), "127.0.0.1:" + port);
  platform::err("quorlan GUI at " + url + " — no window can be opened here; open it in a browser (from another " +
                "machine: ssh -L " + port + ":" + addr + " <this host>, then " + local + ")");
}

// The page's address with the secret, for the browser's failure report (a plain function).
std::string g_handed_url;

void browser_failed(const std::string&) { print_where_to_open(g_handed_url); }

// The browser gets the page through a private file that forwards it there: the secret never
// appears in a command line, which every user of the machine can read.
void show_in_browser(const InstanceFile& instance, const std::string& handed) {
  g_handed_url = handed;
  const std::string opener = instance.write_opener(handed);
  if (opener.empty()) {
    print_where_to_open(handed);
    return;
  }
  platform::desktop::open_in_browser(opener, browser_failed);
}

}  // namespace

Status run_desktop(api::GuiServer& server, const std::string& profile_name, const InstanceFile& instance) {
  const std::string url = server.page_url();
  const std::string handed = url_with_secret(url, server.secret());
  // Another launch may signal as soon as the record exists: until the window takes the signal,
  // it must not end this process.
  platform::hold_show_requests();
  InstanceRecord record{url, platform::current_process_id(), server.secret(), InstanceRecord::Shows::window};
  instance.write(record);
  std::thread serving([&server] {
    server.run();
    platform::desktop::quit_from_any_thread();
  });

  // Messages that arrive while the window is away raise notifications and the tray's count.
  app::Arrivals& arrivals = server.arrivals();
  arrivals.subscribe(
      {platform::desktop::notify_message, platform::desktop::show_waiting, platform::desktop::withdraw_notification});
  platform::desktop::WindowSpec spec{"quorlan",
                                     440,
                                     780,
                                     handed,
                                     url.substr(0, url.size() - 1),
                                     profile_name,
                                     "Open quorlan",
                                     "Quit quorlan",
                                     [&arrivals](bool shown, bool focused) { arrivals.window_state(shown, focused); }};
  const platform::desktop::Ending ending = platform::desktop::run_window(spec);
  arrivals.subscribe({});
  switch (ending) {
    case platform::desktop::Ending::quit:
      // The process ends here, with the server and any open chat; profile files are only ever
      // replaced whole, so nothing is left half written.
      instance.remove_own();
      std::fflush(nullptr);
      std::_Exit(0);
    case platform::desktop::Ending::stopped: break;
    case platform::desktop::Ending::no_display:
      record.shows = InstanceRecord::Shows::terminal;
      instance.write(record);
      print_where_to_open(handed);
      break;
    case platform::desktop::Ending::no_view:
      record.shows = InstanceRecord::Shows::browser;
      instance.write(record);
      show_in_browser(instance, handed);
      break;
  }
  serving.join();
  instance.remove_own();
  return {};
}

Status show_running(const InstanceRecord& running, const InstanceFile& instance) {
  const std::string handed = url_with_secret(running.page_url, running.secret);
  switch (running.shows) {
    case InstanceRecord::Shows::window: platform::request_show(running.pid); break;
    case InstanceRecord::Shows::browser: show_in_browser(instance, handed); break;
    case InstanceRecord::Shows::terminal: print_where_to_open(handed); break;
  }
  return {};
}

cli::DesktopShell shell() { return cli::DesktopShell{run_desktop, show_running}; }

}  // namespace quorlan::desktop
