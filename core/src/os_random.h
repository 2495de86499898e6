// The operating system's cryptographically secure random source, one implementation per system
// (os_random_linux.cpp, os_random_windows.cpp). Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorlan {

// Fills `out` completely: 0, or the system's error code when the source failed.
int os_random_fill(std::span<std::uint8_t> out);
// The system's words for an error code of os_random_fill.
std::string os_random_error_text(int err);

}  // namespace quorlan
