#include "chat/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/event_text.h"
#include "platform/console.h"
#include "quorlan/chat_records.h"
#include "quorlan/reader.h"
#include "quorlan/secret.h"
#include "store/files.h"
#include "store/received_file.h"

namespace quorlan::chat {
namespace {

namespace asio = boost::asio;

// The page's side of a received file: that one is coming, the file itself once kept, or why not.
void deliver_file(ChatQueue& events, const ChatEvent& event) {
  auto emit = [&events](std::string e) { (void)events.try_send(boost::system::error_code{}, std::move(e)); };
  auto refused = [&emit](std::string_view why, const std::string& name) {
    emit("nofile\n" + std::string(why) + "\n" + name);
  };
  if (const auto* offered = std::get_if<FileOffered>(&event)) {
    emit("file\n" + std::to_string(offered->size) + "\n" + offered->name);
  } else if (const auto* not_saved = std::get_if<FileNotSaved>(&event)) {
    refused(not_saved->too_large ? "too large" : "not saved", not_saved->name);
  } else if (const auto* discarded = std::get_if<FileDiscarded>(&event)) {
    refused("incomplete", discarded->name);
  } else if (const auto* e = std::get_if<FileReceived>(&event)) {
    store::ReadResult r = store::read_file(e->path);
    if (r.status != store::ReadStatus::Ok || r.data.size() != e->written) {
      refused("not saved", e->name);
      return;
    }
    Bytes header = encode_file_header(e->name, r.data.size());
    std::string frame(1, kFileMark);
    frame.append(reinterpret_cast<const char*>(header.data()), header.size());
    frame.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    secure_wipe(r.data.data(), r.data.size());
    emit(std::move(frame));
  }
}

void deliver(ChatQueue& events, const ChatEvent& event) {
  auto emit = [&events](std::string e) { (void)events.try_send(boost::system::error_code{}, std::move(e)); };
  if (const auto* t = std::get_if<TextReceived>(&event)) {
    emit("peer\n" + t->text);
  } else if (std::holds_alternative<MessageDropped>(event)) {
    emit("sys\n" + std::string(kDroppedText));
  } else if (std::holds_alternative<PeerGone>(event)) {
    emit("sys\n" + std::string(kDisconnectedText));
  } else if (auto line = file_event_line(event)) {
    platform::out(*line);
    deliver_file(events, event);
  }
}

void acknowledge(ChatQueue& events, bool sent) {
  (void)events.try_send(boost::system::error_code{}, std::string(sent ? kLineSent : kLineNotSent));
}

// A file line from the page: its name and bytes, or none when it is not a whole file within the
// received-file limit (what the peer would refuse is not sent).
struct PageFile {
  std::string name;
  Bytes data;
};
std::optional<PageFile> page_file(std::string_view line) {
  Reader r(as_bytes(line.substr(1)));
  auto type = r.u8();
  auto name_length = r.u32be();
  auto name = name_length ? r.bytes(*name_length) : std::nullopt;
  auto size = r.u64be();
  if (!type || *type != chat_record::kFileHeader || !name || !size) return std::nullopt;
  if (*size > store::kMaxFileSize || r.remaining() != *size) return std::nullopt;
  ByteView data = r.rest();
  return PageFile{utf8_lossy(*name), Bytes(data.begin(), data.end())};
}

asio::awaitable<Status> bridge_loop(ChatEngine& engine, ChatQueue& lines, ChatQueue& events) {
  engine.start_receiving();
  if (engine.initiator()) {
    if (auto st = co_await engine.send_opening(); !st) co_return st;
  }
  for (;;) {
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
    if (text.front() == kFileMark) {
      std::optional<PageFile> file = page_file(text);
      secure_wipe(text.data(), text.size());
      if (!file) {
        acknowledge(events, false);
        continue;
      }
      // A failed file send ends nothing by itself; the next line finds out whether the chat still stands.
      FileSendOutcome outcome = co_await engine.send_file_data(std::move(file->name), std::move(file->data));
      acknowledge(events, std::holds_alternative<FileSent>(outcome));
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
