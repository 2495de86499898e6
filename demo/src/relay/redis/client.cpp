/*
 * Routes commands to Redis nodes over a table of shared connections, and keeps one subscription
 * alive. A command picks its node from a pending ASK, the single server or the slot map, takes a
 * connection by node and lane, and loops while redirections come back. Commands, refreshes and
 * subscriptions share one Impl, whose state may change at each co_await, so values needed across a
 * suspension are copied or held by shared_ptr. The slot table is fetched lazily: `known` turns
 * false when a connection is lost, and the next command then refreshes before it sends.
 */
#include "relay/redis/client.h"

#include <map>
#include <optional>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/redis/connection.h"

namespace quorlan::relay::redis {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// One bad item fails the whole list. A trailing comma is accepted, since the loop ends on empty
// text, but an empty item before another comma is refused for want of a colon. An empty host,
// which parse_node_address lets through for redirections, is refused here because no asked node
// exists to fill it in.
Result<std::vector<NodeAddress>> parse_seed_list(std::string_view text) {
  std::vector<NodeAddress> seeds;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    auto node = parse_node_address(item);
    if (!node || node->host.empty()) return fail(Error("not a redis address: '" + std::string(item) + "'"));
    seeds.push_back(std::move(*node));
    // Needed before the next line: npos + 1 wraps to 0, so the last item would be parsed again
    // without end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (seeds.empty()) return fail(Error("no redis address given"));
  return seeds;
}

namespace {

// Passes after the first one in run(), so at most six in all; a pass spent on a failed connect
// counts as well.
constexpr int kMaxRedirections = 5;

}  // namespace

struct Client::Impl {
  Impl(asio::any_io_executor ex, ClientSettings s) : strand(std::move(ex)), settings(std::move(s)) {}
  // A connection's armed readiness waits keep it alive: closing them is what lets them go.
  ~Impl() {
    for (auto& [name, conn] : connections) conn->close();
  }

  asio::any_io_executor strand;  // single-threaded: see the header
  ClientSettings settings;
  SlotMap map;
  // Set only by refresh(), cleared by a failed refresh or a lost reply; while false, run()
  // refreshes before routing.
  bool known = false;  // a slot table (or single-server mode) is in place
  // The server that reported cluster support disabled. run() looks here before the slot map, so
  // refresh() has to clear it when a slot table arrives.
  std::optional<NodeAddress> single;
  // By node and lane slot ("host:port#0" small replies, "#1".. large ones).
  std::map<std::string, std::shared_ptr<Connection>> connections;

  // The slot for a command on `node`: the small-reply connection, or the bulk connection with the
  // fewest commands under way (a new one while an idle slot is free and all open ones are busy).
  std::string slot_key(const NodeAddress& node, Lane lane) const {
    // With slot 1 open and 2 commands pending, and slot 2 not open, the result is "#2"; were slot
    // 1 idle, it would be "#1". With all open and pending 3, 1, 2, 1, the first least busy one
    // wins, "#2". A slot still being opened counts as free, so a burst of commands gets the same
    // key and shares that opening.
    const std::string base = node.text() + "#";
    if (lane == Lane::small || settings.bulk_connections == 0) return base + "0";
    std::string best, free_slot;
    std::size_t least = 0;
    for (unsigned i = 1; i <= settings.bulk_connections; ++i) {
      std::string key = base + std::to_string(i);
      auto it = connections.find(key);
      if (it == connections.end() || !it->second->usable()) {
        if (free_slot.empty()) free_slot = key;
        continue;
      }
      if (best.empty() || it->second->pending() < least) {
        best = key;
        least = it->second->pending();
      }
    }
    // If nothing is open, each slot was free, so free_slot is set and the returned key is not
    // empty.
    if (best.empty() || (least > 0 && !free_slot.empty())) return free_slot;
    return best;
  }

  // Drops `conn` from the table (after it failed) and closes it: the next command opens a fresh one.
  void forget(const std::shared_ptr<Connection>& conn) {
    // Compares the connection, not the key: the slot may already hold a newer connection opened by
    // another command, which must stay.
    std::erase_if(connections, [&](const auto& entry) { return entry.second == conn; });
    conn->close();
  }

  // A connection being opened: the commands that want it meanwhile wait for it instead of opening
  // their own (which nothing would use afterwards).
  struct Opening {
    // The timer never expires by itself; cancelling it is the signal that wakes the waiters.
    explicit Opening(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::optional<Result<std::shared_ptr<Connection>>> result;
  };
  std::map<std::string, std::shared_ptr<Opening>> opening;

  // Returns the usable connection of the slot, joins an opening already under way, or opens one
  // itself. No suspension lies between the table lookup and the entry in `opening`, so on one
  // thread two commands cannot both start opening the same key.
  awaitable<Result<std::shared_ptr<Connection>>> connection(const NodeAddress& node, Lane lane = Lane::small) {
    const std::string key = slot_key(node, lane);
    auto it = connections.find(key);
    if (it != connections.end() && it->second->usable()) co_return it->second;
    if (auto o = opening.find(key); o != opening.end()) {
      // The shared_ptr copy keeps the Opening alive after the opener has erased it from the map.
      auto wait = o->second;
      co_await wait->done.async_wait(asio::as_tuple(use_awaitable));
      if (wait->result) co_return *wait->result;
      co_return fail(Error("redis " + node.text() + ": connection not opened"));
    }
    if (it != connections.end()) {
      it->second->close();
      connections.erase(it);
    }
    auto wait = std::make_shared<Opening>(strand);
    opening[key] = wait;
    auto result = co_await open_connection(node);
    if (result) connections[key] = *result;
    // Erased on failure too, so a later command tries again instead of meeting the old error.
    opening.erase(key);
    // Stored before the waiters are woken, as they read it on resuming; a failed opening fails
    // them all with the same error.
    wait->result = result;
    wait->done.cancel();
    co_return result;
  }

  awaitable<Result<std::shared_ptr<Connection>>> open_connection(const NodeAddress& node) {
    asio::ip::tcp::resolver resolver(strand);
    auto [ec, results] =
        co_await resolver.async_resolve(node.host, std::to_string(node.port), asio::as_tuple(use_awaitable));
    if (ec || results.empty()) co_return fail(Error("redis " + node.text() + ": cannot resolve: " + ec.message()));
    auto conn = std::make_shared<Connection>(strand, node);
    // Only the first resolved address is tried, passed on as numeric text.
    auto opened = co_await conn->open(results.begin()->endpoint().address().to_string(), settings.timeout);
    if (!opened) co_return fail(Error("redis " + node.text() + ": " + opened.error().message()));
    co_return conn;
  }

  // Asks the known primaries, then the seeds, for the slot table.
  awaitable<Status> refresh() {
    // A copy, because other commands may change the map while this coroutine waits. The single
    // server, if known, is asked first, then the map's primaries, then the seeds; a node listed
    // twice may be asked twice.
    std::vector<NodeAddress> candidates = map.primaries();
    if (single) candidates.insert(candidates.begin(), *single);
    for (const auto& s : settings.seeds) candidates.push_back(s);
    std::string last_error = "no redis node answered";
    for (const auto& node : candidates) {
      auto conn = co_await connection(node);
      if (!conn) {
        last_error = conn.error().message();
        continue;
      }
      const std::vector<std::string> cluster_slots = {std::string("CLUSTER"), std::string("SLOTS")};
      auto reply = co_await (*conn)->send(cluster_slots, false, settings.timeout);
      if (!reply) {
        last_error = "redis " + node.text() + ": " + reply.error().message();
        continue;
      }
      if (reply->is_error()) {
        // This error is an answer, not a failure: the node is a lone server. The map is emptied
        // and `single` takes over the routing.
        if (reply->str.find("cluster support disabled") != std::string::npos) {
          single = node;
          map.assign({});
          known = true;
          co_return Status{};
        }
        last_error = "redis " + node.text() + ": " + reply->str;
        continue;
      }
      auto ranges = parse_cluster_slots(*reply, node);
      if (!ranges || ranges->empty()) {
        last_error = "redis " + node.text() + ": unusable CLUSTER SLOTS reply";
        continue;
      }
      // Without this, run() would go on sending every slot to the former single server.
      single.reset();
      map.assign(*ranges);
      known = true;
      co_return Status{};
    }
    // The map and `single` keep their old contents, but the next command has to refresh again
    // before using them.
    known = false;
    co_return fail(Error(last_error));
  }

  // `then`: sent on the same connection once the command's reply is in, its reply put in `then_reply`.
  awaitable<Result<Reply>> run(std::string key, std::vector<std::string> args, Lane lane,
                               const std::vector<std::string>* then = nullptr, Reply* then_reply = nullptr) {
    if (!known) {
      if (auto s = co_await refresh(); !s) co_return fail(s.error());
    }
    const std::uint16_t slot = key_slot(key);
    // Set by an ASK reply for the following attempt only; it outranks the table, which an ASK
    // leaves unchanged.
    std::optional<NodeAddress> ask;
    bool refreshed_after_loss = false;
    for (int hop = 0; hop <= kMaxRedirections; ++hop) {
      NodeAddress target;
      if (ask) {
        target = *ask;
      } else if (single) {
        target = *single;
      } else if (const NodeAddress* n = map.node_for(slot)) {
        target = *n;
      } else {
        // No range covers the slot; the first seed can still answer with a redirection to the
        // right node.
        target = settings.seeds.front();
      }
      auto conn = co_await connection(target, lane);
      if (!conn) {
        // Nothing was sent: a fresh table may name the slot's new primary (a failover).
        if (refreshed_after_loss) co_return fail(conn.error());
        // Allows one refresh per command for connect failures; a second failure ends it. The
        // caller gets the connect error even when the refresh is what failed.
        refreshed_after_loss = true;
        if (auto s = co_await refresh(); !s) co_return fail(conn.error());
        ask.reset();
        continue;
      }
      auto reply = co_await (*conn)->send(args, ask.has_value(), settings.timeout);
      if (!reply) {
        // The command may have run on the server although its reply was lost, so it is reported as
        // failed and not repeated.
        forget(*conn);
        known = false;  // the next command starts from a fresh table
        co_return fail(Error("redis " + target.text() + ": " + reply.error().message()));
      }
      if (reply->is_error()) {
        // Other error replies fall through and go back to the caller as replies, after `then` has
        // been sent if there is one.
        if (auto r = parse_redirection(reply->str, target)) {
          if (r->kind == Redirection::Kind::moved) {
            // Corrects this one slot at once, without a full refresh; the next pass reads the new
            // node from the map.
            map.moved(r->slot, r->node);
            ask.reset();
          } else {
            ask = r->node;
          }
          continue;
        }
      }
      if (then != nullptr) {
        auto second = co_await (*conn)->send(*then, false, settings.timeout);
        if (!second) {
          forget(*conn);
          known = false;
          co_return fail(Error("redis " + target.text() + ": " + second.error().message()));
        }
        *then_reply = std::move(*second);
      }
      co_return std::move(*reply);
    }
    co_return fail(Error("redis: too many redirections for slot " + std::to_string(slot)));
  }
};

Client::Client(asio::any_io_executor executor, ClientSettings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(settings))) {}

Client::~Client() = default;

awaitable<Result<Reply>> Client::command(std::string key, std::vector<std::string> args, Lane lane) {
  auto impl = impl_;  // outlives the client while a command is under way
  co_return co_await impl->run(std::move(key), std::move(args), lane);
}

awaitable<Result<std::pair<Reply, Reply>>> Client::command_then(std::string key, std::vector<std::string> args,
                                                                std::vector<std::string> then, Lane lane) {
  auto impl = impl_;
  // `then` and `second` live in this coroutine's frame, which stays suspended until run() ends, so
  // the pointers passed to it remain valid.
  Reply second;
  auto first = co_await impl->run(std::move(key), std::move(args), lane, &then, &second);
  if (!first) co_return fail(first.error());
  co_return std::pair<Reply, Reply>(std::move(*first), std::move(second));
}

// Uses a connection of its own, outside the command table, so forget() and the lanes do not touch
// it.
awaitable<void> Client::listen(std::string channel, std::function<void(std::string_view)> on_message,
                               std::function<void()> on_subscribed) {
  auto impl = impl_;
  asio::steady_timer pause(impl->strand);
  for (std::size_t attempt = 0;; ++attempt) {
    const auto& seeds = impl->settings.seeds;
    // Walks the seeds in turn: with three, attempts 0 to 4 use seeds 0, 1, 2, 0, 1.
    const NodeAddress node = seeds[attempt % seeds.size()];
    bool subscribed = false;
    std::function<void(const Reply&)> heard = [&](const Reply& r) {
      // Pushed messages are arrays of kind, channel and payload, hence the three elements and the
      // payload at index 2.
      if (r.type != Reply::Type::array || r.elements.size() < 3 || r.elements[0].type != Reply::Type::string) return;
      if (r.elements[0].str == "message") {
        on_message(r.elements[2].str);
      } else if (r.elements[0].str == "subscribe" && !subscribed) {
        // Reset with each attempt, so on_subscribed runs at most once per connection.
        subscribed = true;
        on_subscribed();
      }
    };
    {
      asio::ip::tcp::resolver resolver(impl->strand);
      auto [ec, results] =
          co_await resolver.async_resolve(node.host, std::to_string(node.port), asio::as_tuple(use_awaitable));
      std::shared_ptr<Connection> conn;  // destroyed before `heard`
      if (!ec && !results.empty()) {
        conn = std::make_shared<Connection>(impl->strand, node);
        auto opened = co_await conn->open(results.begin()->endpoint().address().to_string(), impl->settings.timeout);
        if (!opened || !conn->subscribe(channel, &heard)) conn.reset();
      }
      // Loss is noticed by polling once a second; with the pause below, a new attempt can start
      // about two seconds after it.
      while (conn && conn->usable()) {
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
      }
      if (conn) conn->close();
    }
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::as_tuple(use_awaitable));
  }
}

// Refreshes even when a table is in place, so a caller visiting each primary works from a current
// list.
awaitable<Result<std::vector<NodeAddress>>> Client::primaries() {
  auto impl = impl_;
  if (auto s = co_await impl->refresh(); !s) co_return fail(s.error());
  std::vector<NodeAddress> out;
  if (impl->single) {
    out.push_back(*impl->single);
  } else {
    out = impl->map.primaries();
  }
  co_return out;
}

}  // namespace quorlan::relay::redis
