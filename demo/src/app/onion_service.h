// The profile's onion service: its key is kept sealed in the profile ("quorlan-{profile}-onion-
// key.bin"), so the onion address contacts have stored stays the same across restarts. The
// first publish makes the key; every later one reuses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "net/live_transport.h"
#include "net/tor.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::app {

// The data folder of the profile's own tor: "quorlan-{profile}-tor" next to its files.
std::string tor_data_folder(const store::Profile& profile);

// The stored key ("ED25519-V3:<base64>"), none when the profile has not published yet.
Result<std::optional<SecretBytes>> load_onion_key(const store::Profile& profile);
Status save_onion_key(const store::Profile& profile, ByteView key);

// Starts Tor when needed (progress as it bootstraps) and publishes the profile's onion service,
// forwarding to 127.0.0.1:`local_port`; a new key is stored before the address is returned.
// The result's `address` ("<id>.onion") is what goes into directory records.
boost::asio::awaitable<Result<net::OnionService>> publish_profile_onion(net::TorService& tor,
                                                                        const store::Profile& profile,
                                                                        std::uint16_t local_port,
                                                                        net::ProgressFn progress = {});

// "Available for live chat" over Tor: listens on 127.0.0.1 only (no network address is ever
// exposed) and publishes the profile's onion service forwarding there; the directory record
// carries the onion address alone. The service stays published while `tor` runs and is reused
// when the switch goes off and on again. The profile must outlive the transport.
std::unique_ptr<net::LiveTransport> onion_live_transport(std::shared_ptr<net::TorService> tor,
                                                         const store::Profile& profile);

}  // namespace quorlan::app
