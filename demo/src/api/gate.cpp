#include "api/gate.h"

#include <algorithm>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/secret.h"

namespace quorlan::api {
namespace {

// The value of the query parameter `name` in `query` ("a=1&b=2"), or "" when absent.
std::string_view query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

Verdict refused(std::string path, unsigned status, std::string text) {
  return Verdict{Verdict::Kind::Refused, std::move(path), status, std::move(text)};
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

Gate::~Gate() { secure_wipe(secret.data(), secret.size()); }

bool Gate::host_ok(std::string_view host) const {
  return std::find(hosts.begin(), hosts.end(), lower(host)) != hosts.end();
}

bool Gate::origin_ok(std::string_view origin) const {
  return std::find(origins.begin(), origins.end(), lower(origin)) != origins.end();
}

bool Gate::secret_ok(std::string_view given) const {
  return given.size() == secret.size() && ct_equal(as_bytes(given), as_bytes(secret));
}

Verdict Gate::check(const RequestHead& req) const {
  const std::size_t question = req.target.find('?');
  std::string path(req.target.substr(0, question));
  if (!host_ok(req.host)) return refused(path, 403, "forbidden: the Host header does not name this server");
  std::string_view query = question == std::string_view::npos ? std::string_view{} : req.target.substr(question + 1);
  const bool foreign = req.origin && !origin_ok(*req.origin);
  const bool is_post = req.method == "POST";
  // The page itself and its icon are open to anyone on this machine; everything else needs the
  // secret of this launch, which only the user who started it was given. A WebSocket cannot
  // carry a header from a browser, so the upgrade may name it in the query instead.
  const bool open_path = path == "/" || path == "/favicon.svg";
  std::string_view secret_given =
      req.secret ? *req.secret
                 : (path == "/ws" || path == "/api/events" ? query_value(query, "secret") : std::string_view{});
  const bool authorised = open_path || secret_ok(secret_given);

  if (path == "/ws") {
    if (foreign) return refused(path, 403, "forbidden: cross-origin WebSocket");
    if (!authorised) return refused(path, 403, "forbidden: the secret of this launch is missing or wrong");
    if (!req.websocket_upgrade) return refused(path, 400, "not a WebSocket upgrade request");
    return Verdict{Verdict::Kind::WebSocket, std::move(path)};
  }
  if (is_post && foreign) return refused(path, 403, "forbidden: cross-origin request");
  if (path == "/api/events" && req.method == "GET") {
    // An EventSource sends no custom header: like the WebSocket, it names the secret in the query.
    if (foreign || !authorised) return refused(path, 403, "forbidden: the secret of this launch is missing or wrong");
    return Verdict{Verdict::Kind::Events, std::move(path)};
  }
  if (!authorised) return refused(path, 403, "forbidden: the secret of this launch is missing or wrong");
  if (is_post && !is_valid_utf8(as_bytes(req.body))) return refused(path, 400, "request body is not valid UTF-8");
  return Verdict{Verdict::Kind::Route, std::move(path)};
}

}  // namespace quorlan::api
