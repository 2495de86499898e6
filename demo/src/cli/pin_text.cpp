/*
 * Builds the text shown when a peer's key is compared with the pinned one, and leaves the printing
 * to the caller. Each pin outcome gives one to four lines, and those for a contact not yet
 * verified include the command that verifies it.
 */
#include "cli/pin_text.h"

namespace quorlan::cli {

std::vector<std::string> pin_outcome_lines(const std::string& name, const store::PinOutcome& outcome) {
  using Kind = store::PinOutcome::Kind;
  switch (outcome.kind) {
    case Kind::New:
      return {"📌 new contact '" + name + "' pinned (trust-on-first-use, NOT yet verified)",
              "    compare the safety emoji out-of-band, then run: quorlan-demo verify \"" + name + "\""};
    case Kind::KnownVerified: return {"✅ known contact '" + name + "' — identity matches your VERIFIED pin"};
    case Kind::Known:
      return {"✓ known contact '" + name + "' — identity matches the pin (not yet verified)",
              "    to verify: compare the safety emoji, then run: quorlan-demo verify \"" + name + "\""};
    // The one outcome that reads the fingerprints, showing the old and new identity one above the
    // other for comparison.
    case Kind::KeyChanged:
      return {"⚠️  WARNING: identity for '" + name + "' has CHANGED since you pinned it!",
              "     previously pinned: " + outcome.previous_fingerprint,
              "     now presenting:    " + outcome.presented_fingerprint,
              "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting."};
  }
  // A kind without a case above would show the user nothing, so a new one needs its own case.
  return {};
}

std::string wrong_peer_text(const std::string& name, const std::string& answered) {
  return "'" + name + "' did not answer — the peer presented identity " + answered + ", not the key pinned for '" +
         name + "'. Hung up before any message; nothing was pinned or recorded. Their published address may " +
         "now belong to someone else: confirm it with them out-of-band.";
}

}  // namespace quorlan::cli
