// The console chat on the responder's side with standard input replaced by a pipe and the
// initiator driven by hand, so that the order of events is fixed: lines typed before the
// initiator's first message, the largest line that fits a frame, and one that does not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/console_chat.h"
#include "net/frame_io.h"
#include "net/handshake_io.h"
#include "quorlan/chat_records.h"
#include "quorlan/identity.h"

namespace quorlan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using chat::ChatSession;
using cli::run_console_chat;

void type(int fd, const std::string& line) {
  std::string s = line + "\n";
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Every wait below is for an event, with a deadline generous enough for a loaded machine.
constexpr auto kDeadline = 60s;

// Waits (up to the deadline) until `done()` holds, looking again every 10 ms.
template <typename Pred>
asio::awaitable<bool> wait_until(Pred done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return done();
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Standard output redirected into a pipe that a coroutine reads while the chat writes, so that the
// test can wait for what the console printed.
class StdoutTap {
 public:
  explicit StdoutTap(asio::io_context& io) : pipe_(io) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    pipe_.assign(fds[0]);
    asio::co_spawn(io, pump(), asio::detached);
  }
  ~StdoutTap() { restore(); }
  StdoutTap(const StdoutTap&) = delete;
  StdoutTap& operator=(const StdoutTap&) = delete;

  // Stops reading (what is written later stays in the pipe), so that the runtime can run out of
  // work.
  void stop() { pipe_.cancel(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  const std::string& text() const { return text_; }

 private:
  asio::awaitable<void> pump() {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      text_.append(buf, n);
    }
  }

  asio::posix::stream_descriptor pipe_;
  int saved_ = -1;
  std::string text_;
};

// The next text record the hand-driven initiator receives ("" for anything else).
asio::awaitable<std::string> receive_text(tcp::socket& s, SessionRatchet& r) {
  auto f = co_await read_frame(s);
  if (!f) co_return "read failed: " + f.error().message();
  auto opened = open_chat_payload(r, f->payload);
  auto rec = parse_chat_record(opened.plaintext);
  if (!rec || !std::holds_alternative<TextRecord>(*rec)) co_return "";
  co_return std::get<TextRecord>(*rec).text;
}

TEST(ConsoleChat, ResponderWaitsForTheFirstMessageAndFrameLimitsHold) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  const int keyboard = fds[1];

  asio::io_context io;
  StdoutTap tap(io);
  const std::string not_ready = "[not ready to send yet — waiting for the peer's first message]\n";
  std::optional<Status> chat_end;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket dialled(ex);
        tcp::socket accepted = co_await (acceptor.async_accept(asio::use_awaitable) &&
                                         dialled.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
        Identity a = generate_identity(), b = generate_identity();
        auto [r, i] = co_await (respond_handshake(accepted, a) && initiate_handshake(dialled, b));
        if (!r || !i) {
          ADD_FAILURE() << "handshake";
          tap.stop();
          co_return;
        }
        SessionRatchet initiator = std::move(i->ratchet);
        ChatSession session{std::move(accepted), std::move(r->ratchet), std::nullopt, false, std::nullopt};
        asio::co_spawn(ex, run_console_chat(std::move(session)),
                       [&](std::exception_ptr, Status st) { chat_end = std::move(st); });

        // Nothing can be sent before the initiator's first message: not even /help runs.
        type(keyboard, "too early");
        type(keyboard, "/help");
        EXPECT_TRUE(co_await wait_until([&] { return occurrences(tap.text(), not_ready) >= 2; })) << tap.text();

        Bytes unlock = seal_chat_payload(initiator, encode_text_record("first"));
        co_await write_frame(dialled, frame_kind::kChatMessage, unlock);
        EXPECT_TRUE(co_await wait_until([&] { return occurrences(tap.text(), "peer> first\n") == 1; })) << tap.text();
        type(keyboard, "now it goes");
        EXPECT_EQ(co_await receive_text(dialled, initiator), "now it goes");

        // The type byte plus 65479 bytes of text fill the largest plaintext of one frame.
        std::string largest(65479, 'L');
        type(keyboard, largest);
        EXPECT_EQ(co_await receive_text(dialled, initiator), largest);
        type(keyboard, largest + "L");
        EXPECT_TRUE(co_await wait_until([&] { return chat_end.has_value(); }));
        done = true;
        tap.stop();
      },
      asio::detached);
  io.run_for(2 * kDeadline);
  tap.restore();
  const std::string out = tap.text();
  ::close(keyboard);

  EXPECT_TRUE(done);
  std::size_t first = out.find(not_ready);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(not_ready, first + 1), std::string::npos) << "/help must also be refused";
  EXPECT_EQ(out.find("  commands:"), std::string::npos);
  ASSERT_TRUE(chat_end.has_value());
  ASSERT_FALSE(chat_end->has_value());
  EXPECT_EQ(chat_end->error().message(), "frame too large");
}

}  // namespace
}  // namespace quorlan::net
