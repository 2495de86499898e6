// Fuzz entry: opening a passphrase-mailbox blob under a fixed box key, and the passphrase
// derivations.
// Input: mode(1) then
//   mode even: the rest is a blob as pulled from the relay; if it opens it seals back to itself.
//   mode odd:  nonce(12) and text; the target seals them, and the blob must open to the text.
// The passphrase derivations run on the whole input either way.
#include "common/input.h"
#include "quorlan/mailbox.h"

using namespace quorlan;
using namespace quorlan::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  static const Key32 box = mailbox::box_key(mailbox::queue_secret("correct horse battery staple"));
  const std::uint8_t mode = in.u8();
  if (mode % 2 == 0) {
    ByteView blob = in.rest();
    if (auto opened = mailbox::open_message(box, blob)) {
      // Only a real blob opens, and it seals back to itself.
      FUZZ_CHECK(mailbox::seal_message(box, to_array<kNonceSize>(blob.first(kNonceSize)), opened->view()) ==
                 Bytes(blob.begin(), blob.end()));
    } else {
      FUZZ_CHECK(blob.size() < kNonceSize + kTagSize || !mailbox::open_message(box, blob));
    }
  } else {
    ByteView n = in.bytes(kNonceSize);
    Nonce nonce{};
    std::copy(n.begin(), n.end(), nonce.begin());
    ByteView text = in.rest();
    Bytes blob = mailbox::seal_message(box, nonce, text);
    FUZZ_CHECK(blob.size() == kNonceSize + text.size() + kTagSize);
    auto opened = mailbox::open_message(box, blob);
    FUZZ_CHECK(opened && Bytes(opened->view().begin(), opened->view().end()) == Bytes(text.begin(), text.end()));
    // Any other key fails.
    FUZZ_CHECK(!mailbox::open_message(mailbox::box_key(mailbox::queue_secret("wrong")), blob));
  }
  Key32 qs = mailbox::queue_secret(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)mailbox::location_token(qs, size);
  (void)mailbox::box_key(qs);
  return 0;
}
