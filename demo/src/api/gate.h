// The checks a request to the local server passes before anything answers it: the Host must name
// the bound address, POSTs and WebSocket upgrades must not come from another origin, and apart
// from the page itself ("/" and "/favicon.svg") every request carries this launch's secret, in
// its own header or (the WebSocket upgrade and the event stream, which a browser cannot give a
// header) as the "secret" query parameter. A POST body must be valid UTF-8. Knows no socket and
// no HTTP library: the server describes each request as a RequestHead and acts on the verdict.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlan::api {

// One request as the gate needs to see it.
struct RequestHead {
  std::string_view method;                 // as sent: "GET", "POST", "HEAD", ...
  std::string_view target;                 // path and query
  std::string_view host;                   // the Host header; empty when absent
  std::optional<std::string_view> origin;  // the Origin header
  std::optional<std::string_view> secret;  // the secret header (kSecretHeader)
  bool websocket_upgrade = false;          // the headers ask for a WebSocket
  std::string_view body;
};

struct Verdict {
  enum class Kind {
    Route,      // to the route table (api::handle), for `path`
    WebSocket,  // to the chat bridge
    Events,     // to the event stream
    Refused,    // answered with `status` and the plain `text`, and the connection closed
  };
  Kind kind = Kind::Refused;
  std::string path;  // the target without its query
  unsigned status = 0;
  std::string text;
};

struct Gate {
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate();  // wipes the secret

  std::vector<std::string> hosts;    // accepted Host values, lower case
  std::vector<std::string> origins;  // accepted Origin values, lower case
  std::string secret;                // this launch's, in hex; fixed once bound

  bool host_ok(std::string_view host) const;
  bool origin_ok(std::string_view origin) const;
  bool secret_ok(std::string_view given) const;

  Verdict check(const RequestHead& request) const;
};

// ASCII lower case.
std::string lower(std::string_view s);

}  // namespace quorlan::api
