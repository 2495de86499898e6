#include "cli/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/console.h"
#include "platform/desktop/desktop.h"

namespace quorlan::cli {
namespace {

// "http://127.0.0.1:8088/" → "127.0.0.1:8088".
std::string host_port(const std::string& url) {
  std::string rest = url.substr(url.find("//") + 2);
  return rest.substr(0, rest.find('/'));
}

// Nothing could show the page here (no display, as in an SSH session, or no browser): say where
// it is served and how to reach it from another machine.
void print_where_to_open(const std::string& url) {
  const std::string addr = host_port(url);
  std::string port = addr.substr(addr.rfind(':') + 1);
  console::err("quorlan GUI at " + url + " — no window can be opened here; open it in a browser (from another " +
               "machine: ssh -L " + port + ":" + addr + " <this host>, then http://127.0.0.1:" + port + "/)");
}

}  // namespace

Status run_desktop(api::GuiServer& server, const std::string& profile_name) {
  const std::string url = server.page_url();
  std::thread serving([&server] {
    server.run();
    platform::desktop::quit_from_any_thread();
  });

  platform::desktop::WindowSpec spec{"quorlan", 440, 780, url, profile_name, "Open quorlan", "Quit quorlan"};
  switch (platform::desktop::run_window(spec)) {
    case platform::desktop::Ending::quit:
      // The process ends here, with the server and any open chat; profile files are only ever
      // replaced whole, so nothing is left half written.
      std::fflush(nullptr);
      std::_Exit(0);
    case platform::desktop::Ending::stopped:
      break;
    case platform::desktop::Ending::no_display:
      print_where_to_open(url);
      break;
    case platform::desktop::Ending::no_view:
      platform::desktop::open_in_browser(url, print_where_to_open);
      break;
  }
  serving.join();
  return {};
}

}  // namespace quorlan::cli
