/*
 * Runs a chat for a front end that talks through two queues. One loop takes lines from the first
 * queue, passes each to the engine and answers it on the second, while the engine's receiving task
 * feeds that same second queue through the event sink. Loop and sink both run on the chat's
 * strand, so answers and events are queued one at a time.
 */
#include "chat/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/event_text.h"
#include "platform/console.h"

namespace quorlan::chat {
namespace {

namespace asio = boost::asio;

void deliver(ChatQueue& events, const ChatEvent& event) {
  // try_send does not wait, so a full or closed queue loses the event instead of stalling the
  // receiving task.
  auto emit = [&events](std::string e) { (void)events.try_send(boost::system::error_code{}, std::move(e)); };
  if (const auto* t = std::get_if<TextReceived>(&event)) {
    emit("peer\n" + t->text);
  } else if (std::holds_alternative<MessageDropped>(event)) {
    emit("sys\n" + std::string(kDroppedText));
  } else if (std::holds_alternative<PeerGone>(event)) {
    emit("sys\n" + std::string(kDisconnectedText));
  } else if (auto line = file_event_line(event)) {
    // Events without a line, such as FileProgress, pass through unshown.
    console::out(*line);
  }
}

void acknowledge(ChatQueue& events, bool sent) {
  (void)events.try_send(boost::system::error_code{}, std::string(sent ? kLineSent : kLineNotSent));
}

asio::awaitable<Status> bridge_loop(ChatEngine& engine, ChatQueue& lines, ChatQueue& events) {
  engine.start_receiving();
  if (engine.initiator()) {
    if (auto st = co_await engine.send_opening(); !st) co_return st;
  }
  for (;;) {
    // as_tuple delivers a closed queue as an error code instead of an exception, and the loop
    // takes it as a normal end.
    auto [ec, text] = co_await lines.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Status{};
    // A line that comes after the peer has gone ends the chat.
    if (engine.peer_gone()) {
      acknowledge(events, false);
      co_return Status{};
    }
    if (text.empty() || !engine.can_send()) {
      acknowledge(events, false);
      continue;
    }
    if (auto st = co_await engine.send_text(std::move(text)); !st) {
      acknowledge(events, false);
      co_return st;
    }
    acknowledge(events, true);
  }
}

}  // namespace

asio::awaitable<Status> run_bridge_chat(ChatSession session, ChatQueue& lines, ChatQueue& events) {
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  EventSink sink = [&events](const ChatEvent& e) { deliver(events, e); };
  FrontEnd front_end = [&lines, &events](ChatEngine& engine) { return bridge_loop(engine, lines, events); };
  Status st = co_await run_chat(std::move(session), std::move(sink), std::move(front_end));
  // Closed whether the chat ended well or with an error status, so that lines offered later are
  // refused instead of piling up unread.
  lines.close();
  co_return st;
}

}  // namespace quorlan::chat
