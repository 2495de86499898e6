/*
 * Publishes and finds address records at relay locations that change every hour. Both directions
 * derive the hour slot from the profile's clock and work with the pairwise root shared with the
 * contact, so a contact without a root can be neither served nor looked up. Publishing walks the
 * contacts one after another and stops at the first error; looking up tries at most two slots and
 * stops at the first one with a current record.
 */
#include "app/directory.h"

#include "quorlan/crypto.h"

namespace quorlan::app {

std::vector<DirectoryAddress> publish_addresses(const std::string& onion, const std::optional<std::string>& direct) {
  std::vector<DirectoryAddress> addresses{{AddressKind::Onion, onion}};
  if (direct) addresses.push_back({AddressKind::Direct, *direct});
  return addresses;
}

boost::asio::awaitable<Result<DirPublishOutcome>> dir_publish(const store::Profile& profile,
                                                              const net::RelayClient& relay, std::string onion,
                                                              std::optional<std::string> direct,
                                                              PublishedSink on_published) {
  auto publishing = dir_publish_addresses(profile, relay, publish_addresses(onion, direct), std::move(on_published));
  co_return co_await std::move(publishing);
}

boost::asio::awaitable<Result<DirPublishOutcome>> dir_publish_addresses(const store::Profile& profile,
                                                                        const net::RelayClient& relay,
                                                                        std::vector<DirectoryAddress> addresses,
                                                                        PublishedSink on_published) {
  auto identity = store::load_or_create_identity(profile);
  if (!identity) co_return fail(identity.error());
  auto contacts = store::load_contacts(profile);
  if (!contacts) co_return fail(contacts.error());
  // Read once, so that all copies of a run carry the same issue time, expiry and slot even if the
  // deposits take a while.
  const std::uint64_t issued = profile.clock().now_seconds();
  const std::uint64_t expires = issued + kDirectoryLifetimeSeconds;
  // Whole hours since the clock's zero: 7300 seconds gives slot 2, which covers 7200 to 10799.
  // lookup_directory must divide the same way, or it would look in other places than those
  // published to.
  const std::uint64_t slot = issued / 3600;

  DirPublishOutcome outcome;
  for (const auto& [name, contact] : *contacts) {
    // Without a shared root there is nothing to seal with; the contact is counted and the run goes
    // on.
    if (!contact.pairwise_root) {
      ++outcome.skipped;
      continue;
    }
    // A fresh nonce for every copy: the key is fixed per root and publisher, so a nonce derived
    // from the hour and the second would repeat for two publishes within one second.
    Nonce nonce;
    if (auto drawn = try_random_fill(nonce); !drawn) co_return fail(drawn.error().wrap("rng"));
    auto sealed =
        seal_directory_record_from(contact.pairwise_root->view(), *identity, issued, expires, addresses, slot, nonce);
    if (!sealed) co_return fail(sealed.error());
    Status deposited = co_await relay.deposit(sealed->location, sealed->blob);
    if (!deposited) co_return fail(deposited.error());
    // Recorded and reported only after the deposit succeeded, so the sink hears of no copy that
    // failed.
    outcome.published.push_back(name);
    if (on_published) on_published(name);
  }
  co_return outcome;
}

boost::asio::awaitable<Result<DirectoryLookup>> lookup_directory(const store::Profile& profile,
                                                                 const net::RelayClient& relay, std::string name) {
  using Outcome = DirectoryLookup::Outcome;
  auto contacts = store::load_contacts(profile);
  if (!contacts) co_return fail(contacts.error());
  auto found = contacts->find(name);
  if (found == contacts->end()) co_return DirectoryLookup{Outcome::NoSuchContact, {}};
  const Contact& contact = found->second;
  if (!contact.pairwise_root) co_return DirectoryLookup{Outcome::NoPairwiseRoot, {}};
  const ByteView root = contact.pairwise_root->view();  // the contact map outlives its use

  const std::uint64_t now = profile.clock().now_seconds();
  const std::uint64_t slot = now / 3600;
  std::vector<std::uint64_t> slots{slot};
  // A record published late in the last hour lies in the previous slot: at 7300 the slots are 2
  // and 1. The test keeps slot 0 from wrapping round to a huge unsigned number.
  if (slot > 0) slots.push_back(slot - 1);
  DirectoryLookup lookup;
  for (std::uint64_t s : slots) {
    const relay::Token location = directory_location(root, contact.identity_key, s);
    auto blobs = co_await relay.peek(location);
    if (!blobs) co_return fail(blobs.error());
    DirectorySlotRecords sorted = directory_records_of_slot(root, contact.identity_key, *blobs, now, s);
    // Collected before the test for a current record, so the stale ones of each slot looked at are
    // reported even when the lookup succeeds.
    for (DirectoryRecord& r : sorted.stale) lookup.stale.push_back(std::move(r));
    if (sorted.newest) {
      lookup.outcome = Outcome::Found;
      lookup.record = std::move(*sorted.newest);
      // The current hour comes first, so a record found there spares the second relay call.
      co_return lookup;
    }
  }
  // Neither slot had a current record; the outcome is still the default, NoCurrentRecord.
  co_return lookup;
}

}  // namespace quorlan::app
