// The relay command: read the relay's configuration, pick its store and run the server.
#include <cstdlib>

#include "cli/commands.h"
#include "console.h"
#include "net/relay_server.h"
#include "quorlan/bytes.h"

namespace quorlan::cli {

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

constexpr std::string_view kDefaultData = "relay-store.bin";

}  // namespace

Status cmd_relay(const CommandArgs& args) {
  net::RelayServerConfig config;
  config.bind_address = args.at(0);
  config.ttl = relay::read_relay_ttl(env("QUORLAN_RELAY_TTL"));
  auto key = relay::read_relay_key(env("QUORLAN_RELAY_KEY"));
  if (key.warn_length) console::err(relay::kRelayKeyWarning);
  config.key = std::move(key.key);
  config.difficulty = relay::read_relay_pow(env("QUORLAN_RELAY_POW"));

  auto data = env("QUORLAN_RELAY_DATA");
  std::string path(data && is_valid_utf8(as_bytes(*data)) ? *data : kDefaultData);

  return net::run_relay_server(std::move(config), relay_store::make_snapshot_store(path));
}

}  // namespace quorlan::cli
