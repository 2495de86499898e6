/*
 * Turns an address or an accepted socket into a pinned chat. connect_direct and dial_direct both
 * go through initiate, which opens the socket and runs the handshake. answer_direct runs the
 * responder's side itself. All three end in settle, which picks the contact name, pins the key and
 * hands the socket on inside the result. Errors come back as a DirectChatFailure whose kind tells
 * the step that failed.
 */
#include "app/direct_chat.h"

#include <cstdint>

#include <boost/asio/use_awaitable.hpp>

#include "net/direct.h"
#include "net/handshake_io.h"

namespace quorlan::app {
namespace {

namespace asio = boost::asio;
using Kind = DirectChatFailure::Kind;

std::unexpected<DirectChatFailure> failure(Kind kind, Error error) {
  return std::unexpected(DirectChatFailure{kind, std::move(error), {}, {}});
}

// Waits for the lock and returns its guard; a null mutex gives an empty optional, so the caller
// runs the same code with or without serialising. The guard is built only after async_lock has
// completed.
asio::awaitable<std::optional<app::AsyncLockGuard>> hold(app::AsyncMutex* m) {
  if (m == nullptr) co_return std::nullopt;
  co_await m->async_lock(asio::use_awaitable);
  co_return std::optional<app::AsyncLockGuard>(std::in_place, *m);
}

// Closes at once instead of waiting for the coroutine frame that holds the socket to be destroyed.
// The error code overload keeps a failing close from throwing over the failure being reported.
void hang_up(asio::ip::tcp::socket& connection) {
  boost::system::error_code ignored;
  connection.close(ignored);
}

// Decides whose chat this is and pins the peer there. `dialled`: the contact that must own the key.
asio::awaitable<DirectChatResult> settle(const store::Profile& profile, asio::ip::tcp::socket connection,
                                         HandshakeOutcome hs, std::string fallback_name,
                                         std::optional<std::string> dialled, const DirectChatOptions& options) {
  // Held until settle returns, so the owner found in the loaded list is still right when
  // pin_contact rewrites it. Taken after the handshake, so a slow peer does not block other users
  // of the list.
  auto guard = co_await hold(options.contacts_lock);
  auto contacts = store::load_contacts(profile);
  if (!contacts) {
    hang_up(connection);
    co_return failure(Kind::Pin, contacts.error());
  }
  std::string name;
  if (dialled) {
    auto it = contacts->find(*dialled);
    // A dialled name that is no longer in the list counts as a wrong peer too, since there is no
    // pinned key to compare with.
    if (it == contacts->end() || it->second.identity_key != hs.peer_identity) {
      hang_up(connection);
      co_return std::unexpected(DirectChatFailure{Kind::WrongPeer, {}, *dialled, hs.peer_fingerprint});
    }
    name = *dialled;
  } else {
    auto owner = owning_contact(profile, *contacts, hs.peer_identity);
    if (!owner) {
      hang_up(connection);
      co_return failure(Kind::Pin, owner.error());
    }
    // Checked before pinning, so a refused stranger leaves no trace in the contact list. A dial
    // does not get here: its key has already been compared.
    if (!*owner && options.contacts_only) {
      hang_up(connection);
      co_return std::unexpected(DirectChatFailure{Kind::Stranger, {}, {}, hs.peer_fingerprint});
    }
    // The fallback name is used only when no contact holds the key; otherwise the chat joins the
    // owner's history.
    name = owner->value_or(std::move(fallback_name));
  }
  auto pinned = store::pin_contact(profile, name, hs.peer_identity, hs.pairwise_root);
  if (!pinned) {
    hang_up(connection);
    co_return failure(Kind::Pin, pinned.error());
  }
  co_return DirectChat{std::move(connection), std::move(hs), std::move(name), *pinned};
}

asio::awaitable<DirectChatResult> initiate(const store::Profile& profile, const Identity& own, std::string address,
                                           std::optional<std::string> dialled, DirectChatOptions options) {
  // Optional because the result exists only once one of the two branches has run; hence the double
  // dereference below to reach the socket.
  std::optional<Result<asio::ip::tcp::socket>> connection;
  if (options.open) {
    auto opening = options.open(address);
    connection = co_await std::move(opening);
  } else {
    auto opening = net::connect_to(address);
    connection = co_await std::move(opening);
  }
  // An early return here or after the handshake needs no hang_up: the socket is a local and closes
  // when it is destroyed.
  if (!*connection) co_return failure(Kind::Connect, connection->error());
  if (options.on_connected) options.on_connected(**connection);
  auto hs = co_await net::initiate_handshake(**connection, own);
  if (!hs) co_return failure(Kind::Handshake, hs.error());
  // Named locals, not temporaries, around co_await: g++ 12 mishandles temporaries there.
  auto settling =
      settle(profile, std::move(**connection), std::move(*hs), std::move(address), std::move(dialled), options);
  auto settled = co_await std::move(settling);
  co_return settled;
}

}  // namespace

Result<std::optional<std::string>> owning_contact(const store::Profile& profile, const ContactMap& contacts,
                                                  const PublicIdentity& key) {
  // Walks the holders in map order and keeps the best so far. Say three names hold the key: A
  // without history, B starting at 5000 and C at 3000. A is taken first, B replaces it because A
  // has no start time, then C replaces B since 3000 < 5000. Equal times keep the earlier name.
  std::optional<std::string> owner;
  std::optional<std::uint64_t> owner_since;  // the first history line's time; none: no history
  for (const auto& [name, contact] : contacts) {
    if (contact.identity_key != key) continue;
    if (!owner) {
      owner = name;
      // A single holder needs no history read.
      continue;
    }
    // The current owner's log is read only when a second holder turns up, so the usual case of one
    // name per key costs no file access.
    if (!owner_since) {
      auto first = store::load_log(profile, *owner);
      if (!first) return fail(first.error());
      if (!first->entries.empty()) owner_since = first->entries.front().timestamp_ms;
    }
    auto log = store::load_log(profile, name);
    if (!log) return fail(log.error());
    // A name without history cannot displace the current owner.
    if (log->entries.empty()) continue;
    const std::uint64_t since = log->entries.front().timestamp_ms;
    if (!owner_since || since < *owner_since) {
      owner = name;
      owner_since = since;
    }
  }
  return owner;
}

asio::awaitable<DirectChatResult> connect_direct(const store::Profile& profile, const Identity& own,
                                                 std::string address, DirectChatOptions options) {
  auto connecting = initiate(profile, own, std::move(address), std::nullopt, std::move(options));
  auto result = co_await std::move(connecting);
  co_return result;
}

asio::awaitable<DirectChatResult> answer_direct(const store::Profile& profile, const Identity& own,
                                                asio::ip::tcp::socket connection, DirectChatOptions options) {
  auto hs = co_await net::respond_handshake(connection, own);
  if (!hs) {
    hang_up(connection);
    co_return failure(Kind::Handshake, hs.error());
  }
  // Copied out before *hs is moved into settle.
  std::string fallback = hs->peer_fingerprint;
  auto settling = settle(profile, std::move(connection), std::move(*hs), std::move(fallback), std::nullopt, options);
  auto settled = co_await std::move(settling);
  co_return settled;
}

asio::awaitable<Result<DialPlan>> plan_dial(const store::Profile& profile, const net::RelayClient& relay,
                                            std::string contact) {
  auto found = co_await lookup_directory(profile, relay, std::move(contact));
  if (!found) co_return fail(found.error());
  DialPlan plan;
  plan.outcome = found->outcome;
  // For any other outcome both addresses stay empty, and the caller reads the reason from the
  // outcome.
  if (plan.outcome != DirectoryLookup::Outcome::Found) co_return plan;
  for (const DirectoryAddress& a : found->record.addresses) {
    // The first address of each kind wins: a record listing one onion and two direct addresses
    // gives the onion and the first direct one.
    if (a.kind == AddressKind::Onion && !plan.onion) plan.onion = a.text;
    if (a.kind == AddressKind::Direct && !plan.direct) plan.direct = a.text;
  }
  co_return plan;
}

asio::awaitable<DirectChatResult> dial_direct(const store::Profile& profile, const Identity& own, std::string contact,
                                              std::string address, DirectChatOptions options) {
  auto dialling = initiate(profile, own, std::move(address), std::move(contact), std::move(options));
  auto result = co_await std::move(dialling);
  co_return result;
}

}  // namespace quorlan::app
