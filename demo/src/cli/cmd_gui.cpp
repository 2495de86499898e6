// gui [bind-addr]: serves the local web interface (page, JSON API, chat WebSocket) until
// interrupted, after printing the page's address on standard error.
#include "api/server.h"
#include "cli/commands.h"
#include "platform/console.h"

namespace quorlan::cli {

constexpr std::string_view kDefaultGuiAddress = "127.0.0.1:8088";

Status cmd_gui(const Context& ctx, const CommandArgs& args) {
  std::string bind_addr = args.has(0) ? args.at(0) : std::string(kDefaultGuiAddress);
  api::ApiSettings settings{ctx.config.relay, relay_settings(ctx.config)};
  auto server = api::GuiServer::bind(bind_addr, ctx.profile, std::move(settings));
  if (!server) return fail(server.error());
  console::err("quorlan GUI at " + (*server)->page_url() + " — open it in a browser (Ctrl-C to stop)");
  (*server)->run();
  return {};
}

}  // namespace quorlan::cli
