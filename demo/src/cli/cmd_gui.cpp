// gui [bind-addr], and the program without a command: the desktop application over the local web
// interface (page, JSON API, chat WebSocket). A second launch for the same profile shows the first
// and leaves at once; an address held by anything else is an error.
#include "api/server.h"
#include "app/direct_chat.h"
#include "cli/commands.h"

namespace quorlan::cli {
namespace {

constexpr std::string_view kDefaultGuiAddress = "127.0.0.1:8088";

// The chat bridge's "dial": the contact's current directory record, reduced to its first direct
// address and its first onion address.
boost::asio::awaitable<api::DialTarget> dial_target(const store::Profile& profile, net::RelaySettings settings,
                                                    std::string relay_addr, std::string name) {
  using Kind = api::DialTarget::Kind;
  net::RelayClient relay(std::move(relay_addr), settings);
  auto found = co_await app::plan_dial(profile, relay, std::move(name));
  if (!found) co_return api::DialTarget{Kind::Failed, found.error().message()};
  if (found->outcome != app::DirectoryLookup::Outcome::Found) co_return api::DialTarget{Kind::NotFound, {}};
  if (found->direct) co_return api::DialTarget{Kind::Found, *found->direct, found->onion};
  co_return api::DialTarget{Kind::NoDirectAddress, {}, found->onion};
}

}  // namespace

Status cmd_gui(const Context& ctx, const CommandArgs& args) {
  std::string bind_addr = args.has(0) ? args.at(0) : std::string(kDefaultGuiAddress);
  InstanceFile instance(ctx.profile.directory(), ctx.profile.name());
  if (auto running = instance.running()) return ctx.desktop.show_running(*running, instance);
  api::ApiSettings settings{ctx.config.relay, relay_settings(ctx.config), nullptr};
  settings.relay_settings.pow_low_priority = true;  // the app's searches yield to the rest of the machine
#if QUORLAN_WITH_TOR
  if (tor_usable(ctx)) {
    auto tor = tor_settings(ctx);
    if (!tor) return fail(tor.error());
    settings.tor = std::make_shared<net::TorService>(std::move(*tor));
  }
#endif
  api::DialLookup lookup = [&profile = ctx.profile, relay_settings = settings.relay_settings](std::string relay_addr,
                                                                                              std::string name) {
    return dial_target(profile, relay_settings, std::move(relay_addr), std::move(name));
  };
  auto server = api::GuiServer::bind(bind_addr, ctx.profile, std::move(settings), std::move(lookup));
  if (!server) {
    // Not this user's instance for this profile (that one was found above): someone else's
    // server, whose page must not be mistaken for this one.
    if (server.error().is(ErrorKind::AddressInUse)) {
      return fail(Error("cannot serve the page on " + bind_addr +
                        ": the address is in use by another program (start with `gui 127.0.0.1:0` for any free "
                        "port, or name another port)"));
    }
    return fail(server.error());
  }
  return ctx.desktop.run(**server, ctx.config.profile, instance);
}

}  // namespace quorlan::cli
