// read_frame / write_frame over any Boost.Asio async stream (a socket, one of its halves, an
// in-memory test stream), as C++20 coroutines. A stream is used by one coroutine at a time per
// direction; after an error the stream is no longer usable.
#pragma once

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quorlan/framing.h"
#include "quorlan/result.h"

namespace quorlan::net {

namespace asio = boost::asio;

inline Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// Reads the payload bytes still missing from `payload` until it holds `length` bytes. The buffer
// grows as the bytes arrive (at most doubling), so a peer that announces a large frame and sends
// little makes the reader hold little.
template <typename Stream>
asio::awaitable<Status> read_payload_rest(Stream& stream, Bytes& payload, std::size_t length) {
  constexpr std::size_t kFirstChunk = 4096;
  std::size_t got = payload.size();
  while (got < length) {
    const std::size_t want = std::min<std::size_t>(length - got, std::max(got, kFirstChunk));
    payload.resize(got + want);
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(payload.data() + got, want),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(io_error(ec));
    got += want;
  }
  co_return Status{};
}

// Reads one frame: the 6-byte header, then exactly L payload bytes. Fails with
// "unsupported wire version" / "frame exceeds size cap" before reading the payload, and with the
// stream's end-of-file error when the peer closes inside a frame.
template <typename Stream>
asio::awaitable<Result<ChatFrame>> read_frame(Stream& stream) {
  std::uint8_t header[kFrameHeaderSize];
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(io_error(ec));
  auto h = parse_frame_header(ByteView(header, kFrameHeaderSize));
  if (!h) co_return fail(h.error());
  ChatFrame frame;
  frame.kind = h->kind;
  if (auto st = co_await read_payload_rest(stream, frame.payload, h->length); !st) co_return fail(st.error());
  co_return frame;
}

// Writes one whole frame assembled in a single buffer; "frame too large" writes nothing.
template <typename Stream>
asio::awaitable<Status> write_frame(Stream& stream, std::uint8_t kind, ByteView payload) {
  auto buf = encode_frame(kind, payload);
  if (!buf) co_return fail(buf.error());
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*buf), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(io_error(ec));
  co_return Status{};
}

}  // namespace quorlan::net
