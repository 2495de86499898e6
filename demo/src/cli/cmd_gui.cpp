// gui [bind-addr], and the program without a command: the desktop application over the local web
// interface (page, JSON API, chat WebSocket). A second instance on the same address leaves at once.
#include "api/server.h"
#include "cli/commands.h"
#include "cli/desktop.h"

namespace quorlan::cli {

constexpr std::string_view kDefaultGuiAddress = "127.0.0.1:8088";

Status cmd_gui(const Context& ctx, const CommandArgs& args) {
  std::string bind_addr = args.has(0) ? args.at(0) : std::string(kDefaultGuiAddress);
  api::ApiSettings settings{ctx.config.relay, relay_settings(ctx.config)};
  auto server = api::GuiServer::bind(bind_addr, ctx.profile, std::move(settings));
  if (!server) {
    // The address is taken, most likely by this application already running: that one is shown.
    if (api::GuiServer::address_in_use(server.error())) return {};
    return fail(server.error());
  }
  return run_desktop(**server, ctx.config.profile);
}

}  // namespace quorlan::cli
