// Error kinds: what the named constructors print, and which kind (with an I/O error's path and
// errno) survives wrapping, so that callers can tell errors apart without reading their text.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "quorlan/result.h"

namespace quorlan {
namespace {

// Each row builds an error through a named constructor, wraps it or not, and states what must come
// out; the checks after the loop cover how texts split into message and causes, and what equality
// compares.
TEST(ErrorKinds, NamedConstructorsAndWrapping) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
    // The message followed by its causes, outermost first, joined with ": ".
    std::string full;
    // Empty, with err 0, in each row whose kind is not Io.
    std::string path;
    int err;
  };
  const std::string f = "/profile/quorlan-t-contacts.bin";
  // The failing path is the temporary file, while the wrappers below name f, so a row shows that
  // path() comes from the original error and not from the outer text.
  const Error io = Error::io(f + ".tmp-1-0", ENOSPC, "cannot write " + f + ".tmp-1-0");
  const Error no_prekey = Error::no_prekey("no_prekey: 'bob' must come online");
  // Wrapping with text alone keeps kind, path and errno; wrapping with ErrorKind::Other drops path
  // and errno but leaves the text chain whole. innermost() sheds both "cannot save" and "cannot
  // write", leaving only the errno text to wrap again. The expected strings spell out the system's
  // errno wording.
  const Case cases[] = {
      {"plain", Error::msg("unknown contact 'bob'"), ErrorKind::Other, "unknown contact 'bob'", "", 0},
      {"plain wrapped", Error("rng").wrap("cannot draw"), ErrorKind::Other, "cannot draw: rng", "", 0},
      {"io bare", Error::io(f, EACCES), ErrorKind::Io, "Permission denied", f, EACCES},
      {"io with context", Error::io(f, EIO, "cannot read " + f), ErrorKind::Io,
       "cannot read " + f + ": Input/output error", f, EIO},
      {"io kept through wrap", io.wrap("cannot save " + f), ErrorKind::Io,
       "cannot save " + f + ": cannot write " + f + ".tmp-1-0: No space left on device", f + ".tmp-1-0", ENOSPC},
      {"io rewrapped as itself", io.wrap(ErrorKind::Io, "outer"), ErrorKind::Io,
       "outer: cannot write " + f + ".tmp-1-0: No space left on device", f + ".tmp-1-0", ENOSPC},
      {"io renamed by its wrapper", io.wrap(ErrorKind::Other, "relay down"), ErrorKind::Other,
       "relay down: cannot write " + f + ".tmp-1-0: No space left on device", "", 0},
      {"innermost keeps the kind", io.wrap("cannot save " + f).innermost().wrap("cannot keep " + f + " aside"),
       ErrorKind::Io, "cannot keep " + f + " aside: No space left on device", f + ".tmp-1-0", ENOSPC},
      {"no prekey", no_prekey, ErrorKind::NoPrekey, "no_prekey: 'bob' must come online", "", 0},
      {"no prekey kept through wrap", no_prekey.wrap("send failed"), ErrorKind::NoPrekey,
       "send failed: no_prekey: 'bob' must come online", "", 0},
      {"address in use", Error::address_in_use("cannot bind 127.0.0.1:8088: Address already in use"),
       ErrorKind::AddressInUse, "cannot bind 127.0.0.1:8088: Address already in use", "", 0},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since EXPECT checks carry on to later rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_TRUE(c.error.is(c.kind));
    EXPECT_EQ(c.error.full(), c.full);
    EXPECT_EQ(c.error.path(), c.path);
    EXPECT_EQ(c.error.error_number(), c.err);
  }
  // The texts are those of plain errors built the old way; only the kind tells them apart.
  EXPECT_EQ(io.message(), "cannot write " + f + ".tmp-1-0");
  // The errno text is a cause of its own, apart from the message.
  EXPECT_EQ(io.causes(), std::vector<std::string>{"No space left on device"});
  EXPECT_EQ(Error::msg("x"), Error("x"));
  EXPECT_EQ(Error("x").wrap("y"), Error("y", {"x"}));
  // Both print the same text, so equality must look beyond it.
  EXPECT_NE(Error::io(f, ENOSPC), Error("No space left on device"));
  // Same kind and errno, but the path differs.
  EXPECT_NE(Error::io(f, ENOSPC), Error::io(f + "2", ENOSPC));
  Status failed = fail("plain");
  EXPECT_EQ(failed.error().kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace quorlan
