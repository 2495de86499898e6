// The desktop application: the bound local web server on a thread of its own, the page in a
// window of its own with a tray icon on the main thread.
#pragma once

#include <string>

#include "api/server.h"
#include "quorlan/result.h"

namespace quorlan::cli {

// Serves `server` on a new thread and shows its page in the desktop window until "Quit quorlan"
// is chosen from the tray menu (the process then ends with status 0 from inside) or the server
// stops on SIGINT or SIGTERM (returns success). Without a window system, or when neither the
// web view nor a browser can show the page, prints one line on standard error with the page's
// address and keeps serving. Runs on the main thread.
Status run_desktop(api::GuiServer& server, const std::string& profile_name);

}  // namespace quorlan::cli
