/*
 * Carries an invite from creation to acceptance. The creator's side appends a pending record to
 * the profile's file, later peeks at the queue derived from that record's secret, accepts one
 * request and removes the record. The other side pins the creator and deposits a sealed request in
 * the same queue. The pending file is read and changed only under its lock, and the lock is
 * released before any relay call.
 */
#include "app/invites.h"

#include <algorithm>

#include "app/onboarding.h"
#include "quorlan/invite.h"
#include "store/invite_store.h"

namespace quorlan::app {
namespace {

bool same_record(const SecretBytes& a, const SecretBytes& b) { return std::ranges::equal(a.view(), b.view()); }

// Drops the retired records from the file as it is now (another process may have added invites
// since it was read) and saves it; also rewrites a file still in the earlier layout.
Status retire_invites(const store::Profile& profile, const std::vector<SecretBytes>& retired, bool rewrite) {
  // The common case of a run that accepted nothing returns without touching the lock or the file.
  if (retired.empty() && !rewrite) return {};
  auto lock = store::lock_pending_invites(profile);
  if (!lock) return fail(lock.error());
  auto current = store::load_pending_invites(profile);
  if (!current) return fail(current.error());
  // Matched by content, not by position, because the list may have changed since the run read it.
  // Records added in the meantime match nothing and stay.
  const auto removed = std::erase_if(current->records, [&](const SecretBytes& record) {
    return std::ranges::any_of(retired, [&](const SecretBytes& r) { return same_record(record, r); });
  });
  // Looks at the layout again instead of relying on `rewrite`: if another process has already
  // converted the file, there is nothing to save.
  if (removed == 0 && !current->earlier_layout) return {};
  return store::save_pending_invites(profile, current->records);
}

}  // namespace

Result<std::string> invite_create(const store::Profile& profile) {
  auto identity = store::load_or_create_identity(profile);
  if (!identity) return fail(identity.error());
  CreatedInvite created = create_invite(*identity);

  // Locked from the read to the save, so that an invite appended by another process in between is
  // not overwritten.
  auto lock = store::lock_pending_invites(profile);
  if (!lock) return fail(lock.error());
  auto pending = store::load_pending_invites(profile);
  if (!pending) return fail(pending.error());
  pending->records.push_back(encode_pending_invite(created.pending));
  if (auto st = store::save_pending_invites(profile, pending->records); !st) return fail(st.error());
  return invite_text(created.invite);
}

Result<std::string> current_invite(const store::Profile& profile) {
  auto identity = store::load_or_create_identity(profile);
  if (!identity) return fail(identity.error());
  // The lock covers both the search and the creation. Of two callers that find no invite, the
  // second waits and then gets the one the first has saved.
  auto lock = store::lock_pending_invites(profile);
  if (!lock) return fail(lock.error());
  auto pending = store::load_pending_invites(profile);
  if (!pending) return fail(pending.error());
  for (const SecretBytes& record : pending->records) {
    // Records that cannot be used are passed over but not dropped: the save below writes the whole
    // list back with them in it.
    if (record.size() != kPendingInviteSize) continue;
    if (auto p = parse_pending_invite(record.view())) return invite_text(invite_of_pending(*identity, *p));
  }
  CreatedInvite created = create_invite(*identity);
  pending->records.push_back(encode_pending_invite(created.pending));
  if (auto st = store::save_pending_invites(profile, pending->records); !st) return fail(st.error());
  return invite_text(created.invite);
}

boost::asio::awaitable<Result<InviteRequested>> invite_request(const store::Profile& profile,
                                                               const net::RelayClient& relay, std::string text,
                                                               std::string name) {
  auto identity = store::load_or_create_identity(profile);
  if (!identity) co_return fail(identity.error());
  auto invite = parse_invite_text(text);
  if (!invite) co_return fail(invite.error());
  auto requested = request_with_invite(*identity, *invite);
  // Whatever made the request fail, the caller gets the one fixed error text.
  if (!requested) co_return fail(std::string(kErrForgedInvite));

  // Pinned before anything is sent, so a failing save ends the operation with no request on the
  // relay.
  auto pinned = store::pin_contact(profile, name, invite->creator_key, requested->pairwise_root);
  if (!pinned) co_return fail(pinned.error());
  InviteRequested out;
  out.creator_fingerprint = fingerprint(invite->creator_key);
  out.safety_number = safety_number(requested->shared_secret.view());
  out.pin = *pinned;
  // Only a contact this request introduced waits; one known before already has its root.
  if (pinned->kind == store::PinOutcome::Kind::New) {
    out.awaiting = note_request_sent(profile, *invite, requested->request);
  }

  // Key and queue both come from the invite's secret, which the creator has kept in its pending
  // record, so invite_accept can derive the same two values.
  const Key32 seal = invite_seal_key(invite->invite_secret);
  Bytes blob = seal_invite_blob(seal, encode_friend_request(requested->request));
  // A failed deposit is stored, not returned as an error, because the contact is pinned by then
  // and the caller still needs the fingerprint and the pin outcome.
  out.sent = co_await relay.deposit(invite_request_token(invite->invite_secret), blob);
  co_return out;
}

Result<std::vector<relay::Token>> invite_request_tokens(const store::Profile& profile) {
  auto lock = store::lock_pending_invites(profile);
  if (!lock) return fail(lock.error());
  auto loaded = store::load_pending_invites(profile);
  if (!loaded) return fail(loaded.error());
  std::vector<relay::Token> out;
  for (const SecretBytes& record : loaded->records) {
    // Skips the same unusable records as invite_accept, so the list names just the queues that it
    // would peek at.
    if (record.size() != kPendingInviteSize) continue;
    if (auto pending = parse_pending_invite(record.view())) out.push_back(invite_request_token(pending->invite_secret));
  }
  return out;
}

boost::asio::awaitable<Result<InviteAcceptRun>> invite_accept(const store::Profile& profile,
                                                              const net::RelayClient& relay) {
  PendingInviteRecords records;
  bool rewrite = false;
  {
    // Held only while reading: relay calls are not made under the lock.
    auto lock = store::lock_pending_invites(profile);
    if (!lock) co_return fail(lock.error());
    auto loaded = store::load_pending_invites(profile);
    if (!loaded) co_return fail(loaded.error());
    records = std::move(loaded->records);
    rewrite = loaded->earlier_layout;
  }
  InviteAcceptRun run;
  if (records.empty()) {
    // Set only for an empty list. Records that are present but unusable give a run with nothing
    // accepted instead.
    run.no_pending = true;
    co_return run;
  }
  auto identity = store::load_or_create_identity(profile);
  if (!identity) co_return fail(identity.error());

  std::vector<SecretBytes> retired;
  for (const SecretBytes& record : records) {
    // The breaks in the inner loop leave only that loop; this test is what stops the run after an
    // error there. With three invites and a failed reply to the second, the first is accepted and
    // retired, the second is reported as undelivered and the third is not looked at.
    if (!run.status) break;
    if (record.size() != kPendingInviteSize) continue;
    auto pending = parse_pending_invite(record.view());
    if (!pending) continue;
    const Key32 seal = invite_seal_key(pending->invite_secret);
    auto blobs = co_await relay.peek(invite_request_token(pending->invite_secret));
    if (!blobs) {
      run.status = fail(blobs.error());
      break;
    }
    // The first request that verifies, in relay order, takes the invite; later ones are ignored.
    for (const Bytes& blob : *blobs) {
      auto request = open_friend_request(seal, blob);
      // A blob that does not open or verify is passed over, so junk in the queue does not keep a
      // later valid request from being accepted.
      if (!request) continue;
      auto accepted = accept_request(*pending, *identity, *request);
      if (!accepted) continue;
      AcceptedRequest entry;
      entry.name = fingerprint(accepted->requester_key);
      auto pinned = store::pin_contact(profile, entry.name, accepted->requester_key, accepted->pairwise_root);
      if (!pinned) {
        run.status = fail(pinned.error());
        break;
      }
      entry.pin = *pinned;
      entry.safety_number = safety_number(accepted->shared_secret.view());
      Bytes reply = seal_invite_blob(seal, encode_invite_acceptance(accepted->acceptance));
      // Comes after the pin, so the requester is not told of an acceptance that was not saved
      // here. If it fails, the record is not retired and a later run can try again.
      if (auto st = co_await relay.deposit(invite_acceptance_token(pending->invite_secret), reply); !st) {
        run.status = st;
        run.undelivered = std::move(entry);
        break;
      }
      run.accepted.push_back(std::move(entry));
      // Only now, with the reply on the relay, may the invite be used up.
      retired.push_back(record);
      break;
    }
  }
  // Retired also when the run stopped early, so that what was accepted is never accepted again.
  if (auto st = retire_invites(profile, retired, rewrite); !st && run.status) run.status = st;
  co_return run;
}

}  // namespace quorlan::app
