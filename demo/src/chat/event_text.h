// The lines that show chat events to a person, shared by both front ends (the console prints
// them all; the bridge prints the file lines and queues the others), and the escaping that makes
// text a peer controls safe to print on a terminal. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/engine.h"

namespace quorlan::chat {

inline constexpr std::string_view kDroppedText = "[undecryptable message dropped]";
inline constexpr std::string_view kDisconnectedText = "[peer disconnected]";

// `text` with every control character shown as a visible escape, so that nothing a peer sends
// can move the cursor, clear the screen or start a line of its own: tab, line feed and carriage
// return as "\t", "\n", "\r"; the other C0 characters and DEL as "\x1b"-style escapes; C1
// characters (U+0080..U+009F) as "\u009b"-style escapes. Other characters, the backslash
// included, are kept. Text that is not valid UTF-8 is decoded leniently first.
std::string terminal_safe(std::string_view text);
// The same for text that ends its line (a message after "peer> "): carriage returns at its very
// end stay as they are, since only the line break follows them and they cannot overwrite
// anything; a received text keeps the carriage return its sender typed without a line feed.
std::string terminal_safe_line_end(std::string_view text);

// The line that shows a received-file event ("[receiving file ...]", "[cannot save incoming
// file: ...]", "[incomplete file ... not kept: ...]", "✓ received file ..."), with the peer's file
// name escaped; none for other events.
std::optional<std::string> file_event_line(const ChatEvent& event);

}  // namespace quorlan::chat
