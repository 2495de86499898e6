// What the route handlers of the local API share: the JSON replies, the body helpers, and the
// handlers of each group of routes, which the table in routes.cpp lists. Used by the routes only.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "api/json.h"
#include "api/routes.h"
#include "quorlan/bytes.h"
#include "quorlan/result.h"

namespace quorlan::api {

inline Reply json_reply(unsigned status, std::string body) {
  return Reply{status, "application/json", std::move(body)};
}
inline Reply json_ok(std::string body) { return json_reply(200, std::move(body)); }
inline Reply json_fail(std::string_view message) { return json_reply(400, json_error(message)); }
// A failed operation is answered with its own message, without its causes.
inline Reply json_fail(const Error& e) { return json_fail(e.message()); }

inline std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

// The body split at its first line feeds into at most `n` pieces; the last keeps the rest.
std::vector<std::string_view> split_lines(std::string_view body, std::size_t n);

// The settings as the page reads them (routes.cpp).
std::string settings_json(const Api& api);

// routes_messages.cpp: histories, offline messages, invites, rotation.
boost::asio::awaitable<Reply> post_history(Api& api, std::string body);
boost::asio::awaitable<Reply> post_offline_send(Api& api, std::string body);
boost::asio::awaitable<Reply> post_offline_poll(Api& api, std::string body);
boost::asio::awaitable<Reply> post_invite_create(Api& api, std::string body);
boost::asio::awaitable<Reply> post_invite_request(Api& api, std::string body);
boost::asio::awaitable<Reply> post_invite_accept(Api& api, std::string body);
boost::asio::awaitable<Reply> post_rotate(Api& api, std::string body);
boost::asio::awaitable<Reply> post_rotate_check(Api& api, std::string body);
// An invite text as its JSON reply, or the failure of the work that makes it.
boost::asio::awaitable<Reply> invite_reply(Api& api, boost::asio::awaitable<Result<std::string>> work);

// routes_contacts.cpp: verification, the relay setting, the pending invite, naming contacts.
boost::asio::awaitable<Reply> post_verify(Api& api, std::string body);
boost::asio::awaitable<Reply> post_code(Api& api, std::string body);
boost::asio::awaitable<Reply> post_settings_relay(Api& api, std::string body);
boost::asio::awaitable<Reply> post_relay_check(Api& api, std::string body);
boost::asio::awaitable<Reply> post_invite_pending(Api& api, std::string body);
boost::asio::awaitable<Reply> post_contact_rename(Api& api, std::string body);
boost::asio::awaitable<Reply> post_contact_remove(Api& api, std::string body);
boost::asio::awaitable<Reply> post_chat_shown(Api& api, std::string body);

}  // namespace quorlan::api
