// The usage text of quorlan-demo, stored without its final line break.
#pragma once

#include <string_view>

namespace quorlan::cli {

// Holds the command summary as one string that the compiler joins from adjacent literals. Each
// line but the last carries its own "\n", so a new last line means adding one to the line before
// it, and the printer supplies the final break. Angle brackets mark required words and square
// brackets optional ones; the descriptions are lined up by hand with spaces inside the literals.
// The text is display only: adding a command or changing the default address shown for gui has no
// effect on what the program does, so it must be kept in step with the command handling by hand.
inline constexpr std::string_view kUsage =
    "usage (set QUORLAN_PROFILE to pick an identity):\n"
    "  quorlan-demo listen  <bind-addr>            (direct TCP, fast)\n"
    "  quorlan-demo connect <peer-addr> [message]   (direct TCP, fast)\n"
    "  quorlan-demo tor-listen                      (anonymous, via Tor)\n"
    "  quorlan-demo tor-connect <xxxx.onion> [message]\n"
    "  quorlan-demo whoami                          (show your identity)\n"
    "  quorlan-demo contacts                        (list pinned contacts)\n"
    "  quorlan-demo history <contact>               (show a stored conversation)\n"
    "  quorlan-demo verify  <contact>               (mark a contact verified)\n"
    "  quorlan-demo remove  <contact>               (forget a contact + its history)\n"
    "  quorlan-demo relay <bind-addr>               (run an oblivious store-and-forward relay)\n"
    "  quorlan-demo send <relay> <passphrase> <msg> (deposit a message for an offline peer)\n"
    "  quorlan-demo recv <relay> <passphrase>       (pull waiting messages)\n"
    "  quorlan-demo dir-publish <relay> <onion> [ip:port]  (publish your address to contacts)\n"
    "  quorlan-demo dir-lookup <relay> <contact>    (resolve a contact's address by identity)\n"
    "  quorlan-demo dial <relay> <contact>          (resolve by identity AND connect)\n"
    "  quorlan-demo invite-create                   (create a single-use invite to share)\n"
    "  quorlan-demo invite-request <relay> <invite> <name>  (use an invite; add the creator)\n"
    "  quorlan-demo invite-accept <relay>           (accept pending friend requests)\n"
    "  quorlan-demo rotate <relay>                  (rotate your identity; notify contacts)\n"
    "  quorlan-demo rotate-check <relay>            (apply contacts' identity rotations)\n"
    "  quorlan-demo offline-send <relay> <contact> <msg>  (store-and-forward to an offline contact)\n"
    "  quorlan-demo offline-poll <relay>            (deliver waiting messages; replenish prekeys)\n"
    "  quorlan-demo gui [bind-addr]                  (browser chat UI; default 127.0.0.1:8088)";

}  // namespace quorlan::cli
