// Console output: every line goes out whole and is flushed at once, so piped output and log
// collectors see it as it happens. Thread-safe (one lock per stream write).
#pragma once

#include <string_view>

namespace quorlan::platform {

// Writes `line` followed by "\n" to standard output and flushes.
void out(std::string_view line);
// Writes `line` followed by "\n" to standard error and flushes.
void err(std::string_view line);
// Writes raw text to standard output without adding a line break, then flushes.
void out_raw(std::string_view text);
void err_raw(std::string_view text);

}  // namespace quorlan::platform
