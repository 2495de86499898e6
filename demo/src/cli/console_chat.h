// The console front end of the chat engine: lines from standard input (with the /file and /help
// commands) go to the peer, and every chat event is shown on standard output, text that the peer
// controls escaped for the terminal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/engine.h"
#include "quorlan/result.h"

namespace quorlan::cli {

// Prints the console lines of one chat event (none for some, four for SessionEstablished).
void show_chat_event(const chat::ChatEvent& event);

// Replays the contact's history, sends the initiator's empty message and the first message, then
// runs until the end of input or until the peer goes away (normal ends), or until input fails or
// a text cannot be sent (ends with that error).
boost::asio::awaitable<Status> run_console_chat(chat::ChatSession session);

}  // namespace quorlan::cli
