#include "relay/redis/client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>

namespace quorlan::redis {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

Result<std::vector<NodeAddress>> parse_seed_list(std::string_view text) {
  std::vector<NodeAddress> seeds;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    auto node = parse_node_address(item);
    if (!node || node->host.empty()) return fail(Error("not a redis address: '" + std::string(item) + "'"));
    seeds.push_back(std::move(*node));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (seeds.empty()) return fail(Error("no redis address given"));
  return seeds;
}

namespace {

// One hiredis asynchronous context on one node. Used only from the client's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, NodeAddress node) : ex_(ex), node_(std::move(node)), fd_(ex) {}
  ~Connection() { close(); }

  const NodeAddress& node() const { return node_; }
  bool usable() const { return ac_ != nullptr && connected_; }
  // Commands sent whose replies have not come back.
  std::size_t pending() const { return pending_; }

  // Connects to an address already resolved to a numeric IP.
  awaitable<Status> open(const std::string& ip, std::chrono::milliseconds timeout) {
    ac_ = redisAsyncConnect(ip.c_str(), node_.port);
    if (ac_ == nullptr) co_return fail(Error("out of memory"));
    if (ac_->err) {
      std::string why = ac_->errstr;
      redisAsyncFree(ac_);
      ac_ = nullptr;
      co_return fail(Error(why));
    }
    ac_->data = this;
    ac_->ev.data = this;
    ac_->ev.addRead = [](void* d) { static_cast<Connection*>(d)->want(true, true); };
    ac_->ev.delRead = [](void* d) { static_cast<Connection*>(d)->want(true, false); };
    ac_->ev.addWrite = [](void* d) { static_cast<Connection*>(d)->want(false, true); };
    ac_->ev.delWrite = [](void* d) { static_cast<Connection*>(d)->want(false, false); };
    ac_->ev.cleanup = [](void* d) { static_cast<Connection*>(d)->forget_context(); };
    fd_.assign(ac_->c.fd);
    redisAsyncSetDisconnectCallback(ac_, [](const redisAsyncContext* ac, int) {
      if (auto* self = static_cast<Connection*>(ac->data)) self->connected_ = false;
    });
    wake_ = std::make_shared<asio::steady_timer>(ex_, timeout);
    redisAsyncSetConnectCallback(ac_, [](const redisAsyncContext* ac, int status) {
      auto* self = static_cast<Connection*>(ac->data);
      if (self == nullptr) return;
      if (status == REDIS_OK) {
        self->connected_ = true;
      } else {
        self->connect_error_ = ac->errstr[0] != '\0' ? ac->errstr : "connection failed";
      }
      if (self->wake_) self->wake_->cancel();
    });
    auto keep = shared_from_this();
    co_await wake_->async_wait(asio::as_tuple(use_awaitable));
    wake_.reset();
    if (connected_) co_return Status{};
    std::string why = connect_error_.empty() ? "timed out connecting" : connect_error_;
    close();
    co_return fail(Error(why));
  }

  // Sends `args` (after "ASKING" when `asking`) and waits for the reply.
  awaitable<Result<Reply>> send(const std::vector<std::string>& args, bool asking, std::chrono::milliseconds timeout) {
    if (!usable()) co_return fail(Error("connection lost"));
    struct Count {
      std::size_t& n;
      explicit Count(std::size_t& c) : n(c) { ++n; }
      ~Count() { --n; }
    } counted(pending_);
    auto pending = std::make_shared<Pending>(ex_, timeout);
    if (asking) {
      const char* word = "ASKING";
      std::size_t len = 6;
      if (redisAsyncCommandArgv(ac_, nullptr, nullptr, 1, &word, &len) != REDIS_OK) {
        co_return fail(Error("connection lost"));
      }
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> argl;
    for (const auto& a : args) {
      argv.push_back(a.data());
      argl.push_back(a.size());
    }
    auto* holder = new std::shared_ptr<Pending>(pending);
    if (redisAsyncCommandArgv(ac_, &Connection::on_reply, holder, static_cast<int>(argv.size()), argv.data(),
                              argl.data()) != REDIS_OK) {
      delete holder;
      co_return fail(Error("connection lost"));
    }
    auto keep = shared_from_this();
    co_await pending->wake.async_wait(asio::as_tuple(use_awaitable));
    if (pending->result) co_return std::move(*pending->result);
    // No answer in time: the connection's replies can no longer be matched to requests.
    close();
    co_return fail(Error("timed out"));
  }

  // SUBSCRIBE: `on_message` hears every reply of the subscription until the connection is closed
  // and must outlive it.
  Status subscribe(const std::string& channel, std::function<void(const Reply&)>* on_message) {
    if (!usable()) return fail(Error("connection lost"));
    const char* argv[2] = {"SUBSCRIBE", channel.data()};
    std::size_t argl[2] = {9, channel.size()};
    auto heard = [](redisAsyncContext*, void* r, void* privdata) {
      if (r == nullptr || privdata == nullptr) return;
      (*static_cast<std::function<void(const Reply&)>*>(privdata))(to_reply(*static_cast<redisReply*>(r)));
    };
    if (redisAsyncCommandArgv(ac_, heard, on_message, 2, argv, argl) != REDIS_OK) return fail(Error("connection lost"));
    return Status{};
  }

  void close() {
    if (ac_ != nullptr) {
      redisAsyncContext* ac = ac_;
      redisAsyncFree(ac);  // answers pending commands with "connection lost", then forget_context()
    }
    ac_ = nullptr;
    connected_ = false;
  }

 private:
  struct Pending {
    Pending(asio::any_io_executor ex, std::chrono::milliseconds timeout) : wake(ex, timeout) {}
    asio::steady_timer wake;
    std::optional<Result<Reply>> result;
  };

  static void on_reply(redisAsyncContext* ac, void* r, void* privdata) {
    std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(privdata));
    Pending& p = **holder;
    if (r == nullptr) {
      std::string why = (ac != nullptr && ac->errstr != nullptr && ac->errstr[0] != '\0') ? ac->errstr : "connection lost";
      p.result = fail(Error(why));
    } else {
      p.result = to_reply(*static_cast<redisReply*>(r));
    }
    p.wake.cancel();
  }

  void want(bool read, bool on) {
    (read ? want_read_ : want_write_) = on;
    arm(read);
  }

  void arm(bool read) {
    bool& armed = read ? read_armed_ : write_armed_;
    bool wanted = read ? want_read_ : want_write_;
    if (armed || !wanted || ac_ == nullptr || !fd_.is_open()) return;
    armed = true;
    fd_.async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                   [self = shared_from_this(), read](boost::system::error_code ec) {
                     (read ? self->read_armed_ : self->write_armed_) = false;
                     if (ec || self->ac_ == nullptr) return;
                     if (read ? self->want_read_ : self->want_write_) {
                       if (read) {
                         self->read_available();
                       } else {
                         redisAsyncHandleWrite(self->ac_);
                       }
                     }
                     self->arm(read);
                   });
  }

  // hiredis takes at most 16 KiB per read: a large reply that has arrived is read in one wake-up
  // rather than one trip through the event loop per 16 KiB.
  void read_available() {
    for (int round = 0; round < 64 && ac_ != nullptr && want_read_; ++round) {
      redisAsyncHandleRead(ac_);
      if (ac_ == nullptr || !fd_.is_open()) return;
      int waiting = 0;
      if (::ioctl(fd_.native_handle(), FIONREAD, &waiting) != 0 || waiting <= 0) return;
    }
  }

  // hiredis frees the context (and closes the socket) on its own after an error or a close.
  void forget_context() {
    want_read_ = want_write_ = false;
    connected_ = false;
    if (fd_.is_open()) fd_.release();
    if (ac_ != nullptr) ac_->data = nullptr;
    ac_ = nullptr;
    if (wake_) wake_->cancel();
  }

  asio::any_io_executor ex_;
  NodeAddress node_;
  asio::posix::stream_descriptor fd_;
  redisAsyncContext* ac_ = nullptr;
  bool connected_ = false;
  std::string connect_error_;
  std::shared_ptr<asio::steady_timer> wake_;
  bool want_read_ = false, want_write_ = false, read_armed_ = false, write_armed_ = false;
  std::size_t pending_ = 0;
};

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
  bool known = false;  // a slot table (or single-server mode) is in place
  std::optional<NodeAddress> single;
  // By node and lane slot ("host:port#0" small replies, "#1".. large ones).
  std::map<std::string, std::shared_ptr<Connection>> connections;

  // The slot for a command on `node`: the small-reply connection, or the bulk connection with the
  // fewest commands under way (a new one while an idle slot is free and all open ones are busy).
  std::string slot_key(const NodeAddress& node, Lane lane) const {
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
    if (best.empty() || (least > 0 && !free_slot.empty())) return free_slot;
    return best;
  }

  // Drops `conn` from the table (after it failed) and closes it: the next command opens a fresh one.
  void forget(const std::shared_ptr<Connection>& conn) {
    std::erase_if(connections, [&](const auto& entry) { return entry.second == conn; });
    conn->close();
  }

  // A connection being opened: the commands that want it meanwhile wait for it instead of opening
  // their own (which nothing would use afterwards).
  struct Opening {
    explicit Opening(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::optional<Result<std::shared_ptr<Connection>>> result;
  };
  std::map<std::string, std::shared_ptr<Opening>> opening;

  awaitable<Result<std::shared_ptr<Connection>>> connection(const NodeAddress& node, Lane lane = Lane::small) {
    const std::string key = slot_key(node, lane);
    auto it = connections.find(key);
    if (it != connections.end() && it->second->usable()) co_return it->second;
    if (auto o = opening.find(key); o != opening.end()) {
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
    opening.erase(key);
    wait->result = result;
    wait->done.cancel();
    co_return result;
  }

  awaitable<Result<std::shared_ptr<Connection>>> open_connection(const NodeAddress& node) {
    asio::ip::tcp::resolver resolver(strand);
    auto [ec, results] = co_await resolver.async_resolve(node.host, std::to_string(node.port),
                                                         asio::as_tuple(use_awaitable));
    if (ec || results.empty()) co_return fail(Error("redis " + node.text() + ": cannot resolve: " + ec.message()));
    auto conn = std::make_shared<Connection>(strand, node);
    auto opened = co_await conn->open(results.begin()->endpoint().address().to_string(), settings.timeout);
    if (!opened) co_return fail(Error("redis " + node.text() + ": " + opened.error().message()));
    co_return conn;
  }

  // Asks the known primaries, then the seeds, for the slot table.
  awaitable<Status> refresh() {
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
      single.reset();
      map.assign(*ranges);
      known = true;
      co_return Status{};
    }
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
        target = settings.seeds.front();
      }
      auto conn = co_await connection(target, lane);
      if (!conn) {
        // Nothing was sent: a fresh table may name the slot's new primary (a failover).
        if (refreshed_after_loss) co_return fail(conn.error());
        refreshed_after_loss = true;
        if (auto s = co_await refresh(); !s) co_return fail(conn.error());
        ask.reset();
        continue;
      }
      auto reply = co_await (*conn)->send(args, ask.has_value(), settings.timeout);
      if (!reply) {
        forget(*conn);
        known = false;  // the next command starts from a fresh table
        co_return fail(Error("redis " + target.text() + ": " + reply.error().message()));
      }
      if (reply->is_error()) {
        if (auto r = parse_redirection(reply->str, target)) {
          if (r->kind == Redirection::Kind::moved) {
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
  Reply second;
  auto first = co_await impl->run(std::move(key), std::move(args), lane, &then, &second);
  if (!first) co_return fail(first.error());
  co_return std::pair<Reply, Reply>(std::move(*first), std::move(second));
}

awaitable<void> Client::listen(std::string channel, std::function<void(std::string_view)> on_message,
                               std::function<void()> on_subscribed) {
  auto impl = impl_;
  asio::steady_timer pause(impl->strand);
  for (std::size_t attempt = 0;; ++attempt) {
    const auto& seeds = impl->settings.seeds;
    const NodeAddress node = seeds[attempt % seeds.size()];
    bool subscribed = false;
    std::function<void(const Reply&)> heard = [&](const Reply& r) {
      if (r.type != Reply::Type::array || r.elements.size() < 3 || r.elements[0].type != Reply::Type::string) return;
      if (r.elements[0].str == "message") {
        on_message(r.elements[2].str);
      } else if (r.elements[0].str == "subscribe" && !subscribed) {
        subscribed = true;
        on_subscribed();
      }
    };
    {
      asio::ip::tcp::resolver resolver(impl->strand);
      auto [ec, results] = co_await resolver.async_resolve(node.host, std::to_string(node.port),
                                                           asio::as_tuple(use_awaitable));
      std::shared_ptr<Connection> conn;  // destroyed before `heard`
      if (!ec && !results.empty()) {
        conn = std::make_shared<Connection>(impl->strand, node);
        auto opened = co_await conn->open(results.begin()->endpoint().address().to_string(), impl->settings.timeout);
        if (!opened || !conn->subscribe(channel, &heard)) conn.reset();
      }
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

}  // namespace quorlan::redis
