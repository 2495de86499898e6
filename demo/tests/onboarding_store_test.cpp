// The profile files behind onboarding on real files: the relay setting, friend requests that wait
// for their acceptance (with the messages held meanwhile, and the request's lifetime), and
// renaming a contact with its history. Each test has its own temporary directory and Profile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "app/contacts.h"
#include "app/onboarding.h"
#include "platform/clock.h"
#include "quorlan/invite.h"
#include "store/files.h"
#include "store/onboarding_store.h"
#include "store/profile.h"
#include "testing.h"

namespace quorlan {
namespace {

namespace fs = std::filesystem;

// Runs the onboarding calls against a real temporary profile and checks both what they return and
// what they leave on disk. The relay test stores and reads one setting, then damages its file. The
// waiting test takes requests from being noted, through holding messages, to lapsing and being
// forgotten, moving the fixture's clock by hand to reach the deadline. The rename test pins
// contacts, gives one a history and checks that refused renames leave it able to move. The steps
// within a test build on each other's files, so their order matters.
class Onboarding : public fixtures::ProfileTest {
 protected:
  Onboarding() : ProfileTest("quorlan-onboarding") {}

  // An invite by a creator made from `tag`, and a request for it.
  static std::pair<Invite, FriendRequest> exchange(std::uint8_t tag) {
    Identity creator = identity_from_seed(Bytes(32, tag));
    Identity requester = identity_from_seed(Bytes(32, 0x77));
    CreatedInvite c = create_invite_from(creator, Bytes(32, tag), Bytes(64, tag), Bytes(32, tag));
    auto req = request_with_invite_from(requester, c.invite, Bytes(32, 1), Bytes(32, 2));
    return {c.invite.copy(), req->request};
  }
  app::AwaitState state_of(const PublicIdentity& key) {
    auto states = app::await_states(p());
    EXPECT_TRUE(states.has_value());
    // A key absent from the map is reported as None, so a forgotten request and one never sent
    // look the same here.
    auto it = states->find(key);
    return it == states->end() ? app::AwaitState::None : it->second;
  }
};

TEST_F(Onboarding, RelaySettingIsKeptSealedAndChecked) {
  EXPECT_EQ(app::stored_relay(p()).value(), "");
  // One case for each way to fail: no colon, a port above 65535, an empty port, and a control
  // character in the host.
  for (const char* bad : {"no-port", "host:99999", "host:", "a\tb:1"}) {
    auto st = app::store_relay(p(), bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "relay address must be host:port");
  }
  ASSERT_TRUE(app::store_relay(p(), "relay.example.org:7777"));
  EXPECT_EQ(app::stored_relay(p()).value(), "relay.example.org:7777");
  const std::string path = store::settings_path(p());
  EXPECT_EQ(path, (dir_ / "quorlan-t-settings.bin").string());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fixtures::read_back_text(path).find("relay.example.org"), std::string::npos) << "sealed at rest";
  // Storing an empty address is accepted, unlike the malformed ones above, and clears the setting.
  ASSERT_TRUE(app::store_relay(p(), ""));
  EXPECT_EQ(app::stored_relay(p()).value(), "");

  // A file that does not open is kept aside and reads as no setting.
  ASSERT_TRUE(store::write_file_atomic(path, Bytes(60, 0x42)));
  EXPECT_EQ(app::stored_relay(p()).value(), "");
  bool kept = false;
  // Matched by prefix because the kept copy's name ends in a suffix added when it is set aside.
  for (const auto& e : fs::directory_iterator(dir_)) kept |= e.path().string().starts_with(path + ".unreadable-");
  EXPECT_TRUE(kept);
}

TEST_F(Onboarding, RequestWaitsHoldsMessagesInOrderAndLapsesAfterItsLifetime) {
  auto [invite, request] = exchange(3);
  auto [other_invite, other_request] = exchange(4);
  const PublicIdentity creator = invite.creator_key;
  EXPECT_EQ(state_of(creator), app::AwaitState::None);
  // False means nothing was held, so the caller has to send the message itself; true means it was
  // stored with the request.
  EXPECT_FALSE(app::hold_while_awaiting(p(), creator, "not waiting: sent at once").value());

  ASSERT_TRUE(app::note_request_sent(p(), invite, request));
  ASSERT_TRUE(app::note_request_sent(p(), other_invite, other_request));
  EXPECT_EQ(state_of(creator), app::AwaitState::Waiting);
  EXPECT_TRUE(app::hold_while_awaiting(p(), creator, "first").value());
  EXPECT_TRUE(app::hold_while_awaiting(p(), creator, "second").value());
  auto records = store::load_awaiting(p()).value();
  auto mine = std::ranges::find_if(records, [&](const auto& r) { return r.invite.creator_key == creator; });
  ASSERT_NE(mine, records.end());
  EXPECT_EQ(mine->held, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(fixtures::read_back_text(store::awaiting_path(p())).find("second"), std::string::npos) << "sealed at rest";

  // Tests both sides of the deadline: one second short of the lifetime still waits, and exactly
  // the full lifetime counts as lapsed.
  clock_.set_ms(clock_.now_ms() + (kFriendRequestLifetime - 1) * 1000);
  EXPECT_EQ(state_of(creator), app::AwaitState::Waiting);
  clock_.set_ms(clock_.now_ms() + 1000);
  EXPECT_EQ(state_of(creator), app::AwaitState::NotAccepted);
  EXPECT_TRUE(app::hold_while_awaiting(p(), creator, "third").value()) << "never sent without an acceptance";

  // Forgetting one contact leaves the other waiting; the last one gone removes the file.
  ASSERT_TRUE(app::forget_awaited(p(), creator));
  EXPECT_EQ(state_of(creator), app::AwaitState::None);
  // Both requests were noted before the clock moved, so this one has lapsed too. Any state but
  // None shows its record survived the removal of the first.
  EXPECT_EQ(state_of(other_invite.creator_key), app::AwaitState::NotAccepted);
  ASSERT_TRUE(app::forget_awaited(p(), other_invite.creator_key));
  EXPECT_FALSE(fs::exists(store::awaiting_path(p())));
}

TEST_F(Onboarding, RenameMovesTheHistoryAndNeverTakesAnotherName) {
  auto pin = [&](const std::string& name, std::uint8_t b) {
    PublicIdentity key{};
    // The byte fills the whole key, so identity_key[0] later tells which contact an entry came
    // from.
    key = *PublicIdentity::from(Bytes(32, b));
    ASSERT_TRUE(store::pin_contact(p(), name, key, PairwiseRoot(Bytes(32, b))));
  };
  pin("anna", 1);
  pin("ben", 2);
  pin("a/b", 3);  // its history file name is sanitised
  auto log = store::load_log(p(), "anna").value();
  ASSERT_TRUE(store::append_to_log(p(), log, Direction::Received, "hi from anna"));

  EXPECT_EQ(app::rename_contact(p(), "nobody", "x").value(), app::RenameResult::NotFound);
  EXPECT_EQ(app::rename_contact(p(), "anna", "ben").value(), app::RenameResult::NameTaken);
  // No contact is called a_b, but a/b has its slash replaced by an underscore in the file name, so
  // comparing names alone would let two contacts write one history.
  EXPECT_EQ(app::rename_contact(p(), "anna", "a_b").value(), app::RenameResult::NameTaken)
      << "a_b would share the history file of a/b";
  ASSERT_EQ(app::rename_contact(p(), "anna", "Anna K.").value(), app::RenameResult::Done);

  auto contacts = store::load_contacts(p()).value();
  EXPECT_FALSE(contacts.contains("anna"));
  ASSERT_TRUE(contacts.contains("Anna K."));
  EXPECT_EQ(contacts.at("Anna K.").identity_key[0], 1);
  auto moved = app::contact_history(p(), "Anna K.").value();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].text, "hi from anna");
  // A file left under the old name would be picked up by a later contact called anna.
  EXPECT_FALSE(fs::exists(p().history_path("anna")));
}

}  // namespace
}  // namespace quorlan
