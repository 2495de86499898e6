// The relay command: read the relay's configuration, pick its store and run the server.
#include <charconv>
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

  // The journal store is the default; QUORLAN_RELAY_STORE=snapshot rewrites the whole snapshot on
  // every change instead. QUORLAN_RELAY_JOURNAL_MAX (bytes) bounds the journal before compaction.
  auto kind = env("QUORLAN_RELAY_STORE");
  std::unique_ptr<relay_store::RelayStore> store;
  if (kind && *kind == "snapshot") {
    store = relay_store::make_snapshot_store(path);
  } else {
    std::size_t limit = relay_store::kDefaultCompactBytes;
    if (auto v = env("QUORLAN_RELAY_JOURNAL_MAX")) {
      std::size_t parsed = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), parsed);
      if (ec == std::errc() && end == v->data() + v->size() && !v->empty()) limit = parsed;
    }
    store = relay_store::make_journal_store(path, limit);
  }
  return net::run_relay_server(std::move(config), std::move(store));
}

}  // namespace quorlan::cli
