// One hiredis asynchronous context on one Redis node, driven by Asio readiness waits: connect,
// send a command and wait for its reply, subscribe. The client's own building block; used only
// from the client's strand.
#pragma once

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorlan/result.h"
#include "relay/redis/cluster_slots.h"
#include "relay/redis/reply.h"

namespace quorlan::relay::redis {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::any_io_executor ex, NodeAddress node) : ex_(ex), node_(std::move(node)), fd_(ex) {}
  ~Connection() { close(); }

  const NodeAddress& node() const { return node_; }
  bool usable() const { return ac_ != nullptr && connected_; }
  // Commands sent whose replies have not come back.
  std::size_t pending() const { return pending_; }

  // Connects to an address already resolved to a numeric IP.
  boost::asio::awaitable<Status> open(const std::string& ip, std::chrono::milliseconds timeout) {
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
    wake_ = std::make_shared<boost::asio::steady_timer>(ex_, timeout);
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
    co_await wake_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    wake_.reset();
    if (connected_) co_return Status{};
    std::string why = connect_error_.empty() ? "timed out connecting" : connect_error_;
    close();
    co_return fail(Error(why));
  }

  // Sends `args` (after "ASKING" when `asking`) and waits for the reply.
  boost::asio::awaitable<Result<Reply>> send(const std::vector<std::string>& args, bool asking,
                                             std::chrono::milliseconds timeout) {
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
    co_await pending->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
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
    Pending(boost::asio::any_io_executor ex, std::chrono::milliseconds timeout) : wake(ex, timeout) {}
    boost::asio::steady_timer wake;
    std::optional<Result<Reply>> result;
  };

  static void on_reply(redisAsyncContext* ac, void* r, void* privdata) {
    std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(privdata));
    Pending& p = **holder;
    if (r == nullptr) {
      std::string why =
          (ac != nullptr && ac->errstr != nullptr && ac->errstr[0] != '\0') ? ac->errstr : "connection lost";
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
    fd_.async_wait(
        read ? boost::asio::posix::descriptor_base::wait_read : boost::asio::posix::descriptor_base::wait_write,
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

  boost::asio::any_io_executor ex_;
  NodeAddress node_;
  boost::asio::posix::stream_descriptor fd_;
  redisAsyncContext* ac_ = nullptr;
  bool connected_ = false;
  std::string connect_error_;
  std::shared_ptr<boost::asio::steady_timer> wake_;
  bool want_read_ = false, want_write_ = false, read_armed_ = false, write_armed_ = false;
  std::size_t pending_ = 0;
};

}  // namespace quorlan::relay::redis
