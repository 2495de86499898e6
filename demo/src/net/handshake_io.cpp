/*
 * Carries the three handshake messages over a socket: the responder sends a hello, the initiator
 * answers it, and the responder's confirm completes the exchange. The responder and initiator
 * objects do the protocol work, while this code moves frames and stops at the first error. Each
 * side runs as one step inside within(), so a silent peer cannot hold it past the deadline.
 */
#include "net/handshake_io.h"

#include <string>

#include "net/deadline.h"
#include "net/frame_io.h"

namespace quorlan::net {
namespace {

using boost::asio::ip::tcp;

asio::awaitable<Result<HandshakeOutcome>> respond(tcp::socket& socket, const Identity& own) {
  HandshakeResponder responder = HandshakeResponder::create();
  ChatFrame hello = responder.hello();
  if (auto st = co_await write_frame(socket, hello.kind, hello.payload); !st) co_return fail(st.error());
  auto reply = co_await read_frame(socket);
  if (!reply) co_return fail(reply.error());
  auto done = responder.on_auth_reply(*reply, own);
  if (!done) co_return fail(done.error());
  // The outcome is handed over only after the confirm has been written, since the initiator cannot
  // finish without it.
  if (auto st = co_await write_frame(socket, done->confirm.kind, done->confirm.payload); !st) {
    co_return fail(st.error());
  }
  co_return std::move(done->outcome);
}

asio::awaitable<Result<HandshakeOutcome>> initiate(tcp::socket& socket, const Identity& own) {
  HandshakeInitiator initiator;
  auto hello = co_await read_frame(socket);
  if (!hello) co_return fail(hello.error());
  auto reply = initiator.on_hello(*hello, own);
  if (!reply) co_return fail(reply.error());
  if (auto st = co_await write_frame(socket, reply->kind, reply->payload); !st) co_return fail(st.error());
  auto confirm = co_await read_frame(socket);
  if (!confirm) co_return fail(confirm.error());
  auto out = initiator.on_confirm(*confirm);
  if (!out) co_return fail(out.error());
  co_return std::move(*out);
}

}  // namespace

// The deadline covers the whole exchange, not each frame: with a limit of 10 s, waits of 4 s and 7
// s time out. The socket and identity are held by reference and must outlive the awaitable.
asio::awaitable<Result<HandshakeOutcome>> respond_handshake(tcp::socket& socket, const Identity& own,
                                                            std::chrono::steady_clock::duration deadline) {
  return within(respond(socket, own), deadline, std::string(kErrHandshakeTimedOut));
}

asio::awaitable<Result<HandshakeOutcome>> initiate_handshake(tcp::socket& socket, const Identity& own,
                                                             std::chrono::steady_clock::duration deadline) {
  return within(initiate(socket, own), deadline, std::string(kErrHandshakeTimedOut));
}

}  // namespace quorlan::net
