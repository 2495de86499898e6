// The desktop application: the bound local web server on a thread of its own, the page in a
// window of its own with a tray icon on the main thread. The `gui` command reaches it through the
// cli::DesktopShell that the entry point hands in, so that the commands link no window system.
#pragma once

#include <string>

#include "api/server.h"
#include "cli/commands.h"
#include "cli/desktop_instance.h"
#include "quorlan/result.h"

namespace quorlan::desktop {

using cli::InstanceFile;
using cli::InstanceRecord;

// Serves `server` on a new thread and shows its page in the desktop window until "Quit quorlan"
// is chosen from the tray menu or the window is closed where no tray shows the icon (the process
// then ends with status 0 from inside) or the server stops on SIGINT or SIGTERM (returns
// success). The window gets the launch's secret from this process directly. Without a window
// system, prints one line on standard error with the page's address and secret and keeps
// serving; when the web view cannot show the page, the browser is sent to it through a private
// file of `instance`. While it runs, `instance` records it, so that another launch can show it.
// Runs on the main thread.
Status run_desktop(api::GuiServer& server, const std::string& profile_name, const InstanceFile& instance);

// Another launch found `running`: its window comes to the front (or the browser is sent to its
// page again, or its address is printed again, as that instance shows itself).
Status show_running(const InstanceRecord& running, const InstanceFile& instance);

// The shell the `gui` command runs.
cli::DesktopShell shell();

}  // namespace quorlan::desktop
