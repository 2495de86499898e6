// The Tor transport: a tor to talk to (the one whose control port the user names, the system's
// daemon on its usual control port, or else a tor of the program's own with its data folder in
// the profile), waiting for it to bootstrap, publishing a v3 onion service for a local listener,
// and connecting to onion services through its SOCKS port (the onion address is resolved by Tor,
// never by the local resolver). One TorService per process and profile; its operations may be
// called from any thread and serialise on the control connection themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quorlan/result.h"
#include "quorlan/secret.h"

namespace quorlan::net {

// " — over Tor (anonymous onion service)": shown in the handshake banner of chats over Tor.
inline constexpr std::string_view kTorTransportNote = " — over Tor (anonymous onion service)";
// The port an onion service of this program is reached on; "<id>.onion" means "<id>.onion:7431".
inline constexpr std::uint16_t kOnionPort = 7431;

struct TorSettings {
  // QUORLAN_TOR_CONTROL: the control port ("host:port") of a running tor to use, and nothing else.
  std::optional<std::string> control;
  // QUORLAN_TOR_TORRC: lines added to the configuration of the program's own tor (bridges, or a
  // private test network). With it, the program always runs its own tor.
  std::optional<std::string> extra_config;
  // The own tor's data folder (created 0700).
  std::string data_dir;
  // The system daemon's usual control port, tried when neither of the above is set.
  std::string system_control = "127.0.0.1:9051";
  std::string tor_program = "tor";
  // QUORLAN_TOR=0: no tor is asked or started.
  bool turned_off = false;
  std::chrono::steady_clock::duration bootstrap_limit = std::chrono::minutes(5);
  std::chrono::steady_clock::duration publish_limit = std::chrono::minutes(2);
  // How long a publish waits for a service of the same key to be removed before it gives up.
  std::chrono::steady_clock::duration collision_wait = std::chrono::seconds(15);
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(90);
  std::chrono::steady_clock::duration linger = std::chrono::seconds(3);
};

struct Progress {
  unsigned percent = 0;
  std::string summary;  // Tor's own words, e.g. "Loading relay descriptors"
};
// Awaited in order, so that a front end can write each step out before the next one comes.
using ProgressFn = std::function<boost::asio::awaitable<void>(Progress)>;

// What a bootstrapping Tor reports, as one line: "starting Tor — 45% (Loading relay descriptors)".
std::string progress_text(const Progress& p);

// "<56 base32 characters>.onion" or that with ":port": the host in lower case and the port
// (kOnionPort when none is given); nullopt for anything else (v2 and clearnet names included).
struct OnionTarget {
  std::string host;
  std::uint16_t port = kOnionPort;
};
std::optional<OnionTarget> parse_onion_address(std::string_view address);

struct OnionService {
  std::string service_id;              // 56 characters
  std::string address;                 // "<service_id>.onion"
  std::optional<SecretBytes> new_key;  // "ED25519-V3:<base64>" when Tor made a new key
  bool uploaded = false;               // a descriptor upload was confirmed within the publish limit
};

// Whether this build and machine can use Tor at all without trying it: a control port is named,
// or a tor program is installed.
bool tor_available(const TorSettings& settings);

class TorService {
 public:
  explicit TorService(TorSettings settings);
  ~TorService();
  TorService(const TorService&) = delete;
  TorService& operator=(const TorService&) = delete;

  // Finds or starts a tor and waits until it has bootstrapped; progress is reported as Tor's
  // percentage changes. Once it succeeded, later calls return at once.
  boost::asio::awaitable<Status> start(ProgressFn progress = {});

  // Starts Tor when needed, then publishes an onion service on kOnionPort that forwards to
  // 127.0.0.1:`local_port`. `key` is "ED25519-V3:<base64>" from an earlier publish (the same
  // address again), or none for a new one. The service lives as long as this TorService.
  boost::asio::awaitable<Result<OnionService>> publish(std::uint16_t local_port, std::optional<SecretBytes> key,
                                                       ProgressFn progress = {});

  // Removes a service published here.
  boost::asio::awaitable<Status> unpublish(std::string service_id);

  // Starts Tor when needed, then opens a connection to an onion address through its SOCKS port,
  // trying again for a while when the service's descriptor or circuits are not ready yet.
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect(std::string onion_address,
                                                                       ProgressFn progress = {});

  // Before a tor of our own is stopped: gives it a moment to pass on what the last connection
  // wrote (it drops queued cells when it exits). Returns at once when no connection was made or
  // the tor is not ours.
  boost::asio::awaitable<void> linger();

  // How the tor in use was found, once started: "own" (started here), "attached" (another
  // process's own tor on this profile), "system" or "given" (QUORLAN_TOR_CONTROL).
  std::string origin() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorlan::net
