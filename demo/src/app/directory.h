// The directory of addresses: dir_publish seals the own current addresses once for every contact
// with a pairwise root and deposits each copy at that pair's hourly location; lookup_directory
// finds a contact's newest current record of the hour it was found under. Values only, nothing
// printed.
// The Profile and the RelayClient passed in must outlive the returned awaitables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "net/relay_client.h"
#include "quorlan/directory.h"
#include "quorlan/result.h"
#include "store/profile.h"

namespace quorlan::app {

struct DirPublishOutcome {
  std::vector<std::string> published;  // contact names, in name order
  std::size_t skipped = 0;             // contacts without a pairwise root
};

// The own addresses as published: the onion address first, then the direct one when given.
std::vector<DirectoryAddress> publish_addresses(const std::string& onion, const std::optional<std::string>& direct);

// Called after each copy has been deposited, with the contact's name.
using PublishedSink = std::function<void(const std::string&)>;

// Errors: profile read errors, "record exceeds size bounds", "address is not valid UTF-8",
// "rng: <reason>" (each copy carries 12 random nonce bytes), relay errors. The first error ends
// the run; copies deposited before it stay on the relay.
boost::asio::awaitable<Result<DirPublishOutcome>> dir_publish(const store::Profile& profile,
                                                              const net::RelayClient& relay, std::string onion,
                                                              std::optional<std::string> direct,
                                                              PublishedSink on_published = {});

// The same with the address list as given (the live-chat switch publishes only what its
// transport listens on).
boost::asio::awaitable<Result<DirPublishOutcome>> dir_publish_addresses(const store::Profile& profile,
                                                                        const net::RelayClient& relay,
                                                                        std::vector<DirectoryAddress> addresses,
                                                                        PublishedSink on_published = {});

struct DirectoryLookup {
  enum class Outcome { Found, NoSuchContact, NoPairwiseRoot, NoCurrentRecord } outcome = Outcome::NoCurrentRecord;
  DirectoryRecord record;  // Found
  // Unexpired records found under an hour they were not issued in (copied there): never the
  // contact's current address, listed only so that the user can see them. Any outcome but the
  // first two.
  std::vector<DirectoryRecord> stale;
};

// Peeks the current hour's location, then the previous hour's, and takes the newest unexpired
// record that opens under the pair's root and the pinned key and was issued in the hour it was
// found under (give or take kDirectorySlotSkewSeconds). Errors: profile read errors, relay
// errors.
boost::asio::awaitable<Result<DirectoryLookup>> lookup_directory(const store::Profile& profile,
                                                                 const net::RelayClient& relay, std::string name);

}  // namespace quorlan::app
