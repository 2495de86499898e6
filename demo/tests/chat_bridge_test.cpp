// The bridge chat between two real TCP peers on loopback, each driven by in-process queues the
// way the graphical interface drives it; and the handshake deadline against a silent peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "chat/bridge.h"
#include "net/frame_io.h"
#include "net/handshake_io.h"
#include "quorlan/chat_records.h"
#include "quorlan/crypto.h"
#include "quorlan/identity.h"
#include "store/received_file.h"
#include "testing.h"

namespace quorlan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using chat::ChatQueue;
using chat::ChatSession;
using chat::kUnboundedQueue;
using chat::run_bridge_chat;

// Every wait below is for an event, with a deadline generous enough for a loaded machine.
constexpr auto kDeadline = 60s;

// Runs `body` on a fresh single-threaded runtime; fails the test if it takes more than 2 minutes.
template <typename F>
void run_io(F body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(2 * kDeadline);
  EXPECT_TRUE(finished) << "timed out";
}

struct Connected {
  tcp::socket accepted;
  tcp::socket dialled;
};

asio::awaitable<Connected> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket dialled(ex);
  tcp::socket a = co_await (acceptor.async_accept(asio::use_awaitable) &&
                            dialled.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  co_return Connected{std::move(a), std::move(dialled)};
}

// The next event, or "timeout" after the deadline.
asio::awaitable<std::string> next_event(ChatQueue& q) {
  asio::steady_timer t(co_await asio::this_coro::executor, kDeadline);
  auto r = co_await (q.async_receive(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return "timeout";
  co_return std::get<0>(r);
}

// Events up to and including `last` (or a "timeout"), with the line acknowledgements apart: a
// sender's acknowledgement and its peer's reply race each other.
struct Seen {
  std::vector<std::string> acks;
  std::vector<std::string> others;
};
asio::awaitable<Seen> events_until(ChatQueue& q, std::string last) {
  Seen seen;
  for (;;) {
    std::string e = co_await next_event(q);
    bool ack = e == chat::kLineSent || e == chat::kLineNotSent;
    (ack ? seen.acks : seen.others).push_back(e);
    if (e == last || e == "timeout") co_return seen;
  }
}

// Waits (up to the deadline) until `done()` holds, looking again every 10 ms; the queues a bridge
// uses must outlive it.
template <typename Pred>
asio::awaitable<void> wait_until(Pred done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(done());
}

TEST(ChatBridge, TextsFlowBothWaysAndDisconnectIsReported) {
  run_io([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Identity responder_id = generate_identity(), initiator_id = generate_identity();
    Connected conn = co_await connect_pair();
    auto [r, i] =
        co_await (respond_handshake(conn.accepted, responder_id) && initiate_handshake(conn.dialled, initiator_id));
    EXPECT_TRUE(r.has_value() && i.has_value());
    if (!r || !i) co_return;
    EXPECT_EQ(r->safety_number, i->safety_number);

    ChatQueue r_lines(ex, kUnboundedQueue), r_events(ex, kUnboundedQueue);
    ChatQueue i_lines(ex, kUnboundedQueue), i_events(ex, kUnboundedQueue);
    ChatSession rs{std::move(conn.accepted), std::move(r->ratchet), std::nullopt, false, std::nullopt};
    ChatSession is{std::move(conn.dialled), std::move(i->ratchet), std::nullopt, true, std::nullopt};
    std::optional<Status> r_end, i_end;
    asio::co_spawn(ex, run_bridge_chat(std::move(rs), r_lines, r_events),
                   [&](std::exception_ptr, Status st) { r_end = st; });
    asio::co_spawn(ex, run_bridge_chat(std::move(is), i_lines, i_events),
                   [&](std::exception_ptr, Status st) { i_end = st; });

    // Texts in both directions, including ones that look like console commands; each line is
    // answered, in order, with whether it went out.
    const std::string sent(chat::kLineSent), unsent(chat::kLineNotSent);
    EXPECT_TRUE(i_lines.try_send(boost::system::error_code{}, "hello from the initiator"));
    EXPECT_TRUE(i_lines.try_send(boost::system::error_code{}, ""));  // ignored
    EXPECT_TRUE(i_lines.try_send(boost::system::error_code{}, "/help"));
    EXPECT_EQ(co_await next_event(r_events), "peer\nhello from the initiator");
    EXPECT_EQ(co_await next_event(r_events), "peer\n/help");
    EXPECT_TRUE(r_lines.try_send(boost::system::error_code{}, "and back"));
    EXPECT_TRUE(r_lines.try_send(boost::system::error_code{}, "twice"));
    Seen at_i = co_await events_until(i_events, "peer\ntwice");
    EXPECT_EQ(at_i.others, (std::vector<std::string>{"peer\nand back", "peer\ntwice"}));
    EXPECT_EQ(at_i.acks, (std::vector<std::string>{sent, unsent, sent}));

    // Closing the initiator's lines ends its chat normally; the responder sees the peer leave
    // but keeps running until its own lines close.
    i_lines.close();
    Seen at_r = co_await events_until(r_events, "sys\n[peer disconnected]");
    EXPECT_EQ(at_r.others, std::vector<std::string>{"sys\n[peer disconnected]"});
    EXPECT_EQ(at_r.acks, (std::vector<std::string>{sent, sent}));
    co_await wait_until([&] { return i_end.has_value(); });
    EXPECT_TRUE(i_end.has_value() && i_end->has_value());
    EXPECT_FALSE(r_end.has_value());
    // A line typed after the peer left is not reported as sent, and it ends the chat.
    EXPECT_TRUE(r_lines.try_send(boost::system::error_code{}, "anyone?"));
    EXPECT_EQ(co_await next_event(r_events), unsent);
    co_await wait_until([&] { return r_end.has_value(); });
    EXPECT_TRUE(r_end.has_value() && r_end->has_value());
    // The session closed its lines queue: later texts are refused.
    EXPECT_FALSE(i_lines.try_send(boost::system::error_code{}, "late"));
  });
}

TEST(ChatBridge, ForgedFrameIsDroppedAndTheChatGoesOn) {
  run_io([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Identity a = generate_identity(), b = generate_identity();
    Connected conn = co_await connect_pair();
    auto [r, i] = co_await (respond_handshake(conn.accepted, a) && initiate_handshake(conn.dialled, b));
    if (!r || !i) {
      ADD_FAILURE() << "handshake";
      co_return;
    }
    // The initiator side is driven by hand: unlock, forge, then a genuine text.
    SessionRatchet ir = std::move(i->ratchet);
    ChatQueue lines(ex, kUnboundedQueue), events(ex, kUnboundedQueue);
    ChatSession rs{std::move(conn.accepted), std::move(r->ratchet), std::nullopt, false, std::nullopt};
    bool ended = false;
    asio::co_spawn(ex, run_bridge_chat(std::move(rs), lines, events),
                   [&](std::exception_ptr, Status) { ended = true; });

    Bytes unlock = seal_chat_payload(ir, {});
    co_await write_frame(conn.dialled, frame_kind::kChatMessage, unlock);
    Bytes forged = random_bytes(40 + 30);
    co_await write_frame(conn.dialled, frame_kind::kChatMessage, forged);
    Bytes other_kind = seal_chat_payload(ir, encode_text_record("wrong kind"));
    co_await write_frame(conn.dialled, frame_kind::kConfirm, other_kind);
    Bytes genuine = seal_chat_payload(ir, encode_text_record("genuine"));
    co_await write_frame(conn.dialled, frame_kind::kChatMessage, genuine);
    EXPECT_EQ(co_await next_event(events), "sys\n[undecryptable message dropped]");
    EXPECT_EQ(co_await next_event(events), "peer\ngenuine");
    lines.close();
    co_await wait_until([&] { return ended; });
  });
}

// The file event the page gets for a kept file: the mark, the header record, the bytes.
std::string file_event(std::string_view name, ByteView data) {
  Bytes header = encode_file_header(name, data.size());
  std::string e(1, chat::kFileMark);
  e.append(reinterpret_cast<const char*>(header.data()), header.size());
  e.append(reinterpret_cast<const char*>(data.data()), data.size());
  return e;
}

TEST(ChatBridge, ReceivedFilesAreKeptWholeUnderNamesOfTheirOwnOrNotAtAll) {
  fixtures::TempDir dir("quorlan-bridge");
  const std::string folder = dir.at("received");
  testing::internal::CaptureStdout();
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Identity a = generate_identity(), b = generate_identity();
    Connected conn = co_await connect_pair();
    auto [r, i] = co_await (respond_handshake(conn.accepted, a) && initiate_handshake(conn.dialled, b));
    if (!r || !i) {
      ADD_FAILURE() << "handshake";
      co_return;
    }
    SessionRatchet ir = std::move(i->ratchet);
    ChatQueue lines(ex, kUnboundedQueue), events(ex, kUnboundedQueue);
    ChatSession rs{std::move(conn.accepted), std::move(r->ratchet), std::nullopt, false, std::nullopt, nullptr, folder};
    bool ended = false;
    asio::co_spawn(ex, run_bridge_chat(std::move(rs), lines, events),
                   [&](std::exception_ptr, Status) { ended = true; });
    auto send = [&](Bytes record) -> asio::awaitable<void> {
      Bytes payload = seal_chat_payload(ir, record);
      co_await write_frame(conn.dialled, frame_kind::kChatMessage, payload);
    };
    auto send_whole = [&](std::string name, ByteView data) -> asio::awaitable<void> {
      co_await send(encode_file_header(name, data.size()));
      for (std::size_t off = 0; off < data.size(); off += kFileChunkSize) {
        co_await send(encode_file_chunk(data.subspan(off, std::min(kFileChunkSize, data.size() - off))));
      }
      co_await send(encode_file_end());
    };
    co_await send(Bytes{});
    // A hostile name, and fewer bytes than announced: nothing is kept.
    co_await send(encode_file_header("../../evil.txt", 10));
    co_await send(encode_file_chunk(as_bytes("evil")));
    co_await send(encode_file_end());
    // A stray chunk and end without a header are ignored.
    co_await send(encode_file_chunk(as_bytes("stray")));
    co_await send(encode_file_end());
    // 20000 bytes in chunks of 8192, 8192 and 3616; then another file of that name.
    Bytes data(20000);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7);
    co_await send_whole("data.bin", data);
    co_await send_whole("data.bin", as_bytes("second"));
    // More bytes than announced: not kept.
    co_await send(encode_file_header("over.bin", 6));
    co_await send(encode_file_chunk(as_bytes("abcd")));
    co_await send(encode_file_chunk(as_bytes("efgh")));
    co_await send(encode_file_chunk(as_bytes("ef")));
    co_await send(encode_file_end());
    // Announced above the limit: refused at once; its chunks and end are ignored.
    co_await send(encode_file_header("big.bin", store::kMaxFileSize + 1));
    co_await send(encode_file_chunk(as_bytes("abcd")));
    co_await send(encode_file_end());
    // Cut off by the peer leaving.
    co_await send(encode_file_header("cut.bin", 100));
    co_await send(encode_file_chunk(as_bytes("part")));
    co_await send(encode_text_record("sync"));
    Seen seen = co_await events_until(events, "peer\nsync");
    EXPECT_EQ(seen.others,
              (std::vector<std::string>{"file\n10\n../../evil.txt", "nofile\nincomplete\n../../evil.txt",
                                        "file\n20000\ndata.bin", file_event("data.bin", data), "file\n6\ndata.bin",
                                        file_event("data.bin", as_bytes("second")), "file\n6\nover.bin",
                                        "nofile\nincomplete\nover.bin", "nofile\ntoo large\nbig.bin",
                                        "file\n100\ncut.bin", "peer\nsync"}));
    conn.dialled.close();
    seen = co_await events_until(events, "sys\n[peer disconnected]");
    EXPECT_EQ(seen.others, (std::vector<std::string>{"nofile\nincomplete\ncut.bin", "sys\n[peer disconnected]"}));
    lines.close();
    co_await wait_until([&] { return ended; });
  });
  std::string out = testing::internal::GetCapturedStdout();
  const std::string saved = folder + "/recv-data.bin";
  EXPECT_NE(out.find("[receiving file '../../evil.txt' (10 bytes) -> " + folder + "/recv-.._.._evil.txt]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[incomplete file '../../evil.txt' not kept: 4 of 10 bytes arrived]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("✓ received file 'data.bin' (20000 bytes) -> " + saved + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("✓ received file 'data.bin' (6 bytes) -> " + folder + "/recv-data-1.bin\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[cannot save incoming file: 'big.bin' (16777217 bytes) is larger than the 16 MiB limit]\n"),
            std::string::npos)
      << out;
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(folder)) kept.push_back(e.path().filename().string());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"recv-data-1.bin", "recv-data.bin"}));
  EXPECT_EQ(std::filesystem::file_size(saved), 20000u);
}

// A file line from the page goes to the peer as a file; one that is not whole, or above the
// limit, is answered as not sent and the peer sees nothing of it.
TEST(ChatBridge, FileLinesAreSentWholeOrNotAtAll) {
  fixtures::TempDir dir("quorlan-bridge-send");
  const std::string folder = dir.at("received");
  testing::internal::CaptureStdout();
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Identity a = generate_identity(), b = generate_identity();
    Connected conn = co_await connect_pair();
    auto [r, i] = co_await (respond_handshake(conn.accepted, a) && initiate_handshake(conn.dialled, b));
    if (!r || !i) {
      ADD_FAILURE() << "handshake";
      co_return;
    }
    ChatQueue r_lines(ex, kUnboundedQueue), r_events(ex, kUnboundedQueue);
    ChatQueue i_lines(ex, kUnboundedQueue), i_events(ex, kUnboundedQueue);
    ChatSession rs{std::move(conn.accepted), std::move(r->ratchet), std::nullopt, false, std::nullopt, nullptr, folder};
    ChatSession is{std::move(conn.dialled), std::move(i->ratchet), std::nullopt, true, std::nullopt};
    int running = 2;
    asio::co_spawn(ex, run_bridge_chat(std::move(rs), r_lines, r_events),
                   [&](std::exception_ptr, Status) { --running; });
    asio::co_spawn(ex, run_bridge_chat(std::move(is), i_lines, i_events),
                   [&](std::exception_ptr, Status) { --running; });

    Bytes photo(9000, 0x5a);
    std::string whole = file_event("photo.png", photo);
    std::string short_one = whole.substr(0, whole.size() - 1);  // a byte fewer than announced
    Bytes big_header = encode_file_header("big.bin", store::kMaxFileSize + 1);
    std::string big(1, chat::kFileMark);
    big.append(reinterpret_cast<const char*>(big_header.data()), big_header.size());
    big.append(store::kMaxFileSize + 1, 'x');
    for (std::string* line : {&short_one, &big, &whole})
      EXPECT_TRUE(i_lines.try_send(boost::system::error_code{}, *line));
    EXPECT_TRUE(i_lines.try_send(boost::system::error_code{}, std::string("after the photo")));
    Seen at_r = co_await events_until(r_events, "peer\nafter the photo");
    EXPECT_EQ(at_r.others, (std::vector<std::string>{"file\n9000\nphoto.png", whole, "peer\nafter the photo"}));
    const std::string unsent(chat::kLineNotSent), sent(chat::kLineSent);
    Seen at_i;
    while (at_i.acks.size() < 4) {
      std::string e = co_await next_event(i_events);
      if (e == "timeout") break;
      at_i.acks.push_back(e);
    }
    EXPECT_EQ(at_i.acks, (std::vector<std::string>{unsent, unsent, sent, sent}));
    i_lines.close();
    r_lines.close();
    co_await wait_until([&] { return running == 0; });
  });
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(folder) / "recv-photo.png"), 9000u);
}

TEST(HandshakeIo, SilentPeerTimesOutAndGarbageFails) {
  run_io([]() -> asio::awaitable<void> {
    Identity id = generate_identity();
    {
      Connected conn = co_await connect_pair();
      auto r = co_await respond_handshake(conn.accepted, id, 300ms);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().message(), kErrHandshakeTimedOut);
      }
      auto i = co_await initiate_handshake(conn.dialled, id, 300ms);
      EXPECT_FALSE(i.has_value());  // a Hello arrived, but no Confirm ever will
    }
    {
      Connected conn = co_await connect_pair();
      const char junk[] = "GET / HTTP/1.1\r\n\r\n";
      co_await asio::async_write(conn.dialled, asio::buffer(junk, sizeof junk - 1), asio::use_awaitable);
      auto r = co_await respond_handshake(conn.accepted, id);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().message(), kErrUnsupportedVersion);
      }
    }
  });
}

}  // namespace
}  // namespace quorlan::net
