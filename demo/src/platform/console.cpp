/*
 * Writes text to stdout or stderr and flushes it, under one mutex shared by both streams.
 */
#include "platform/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace quorlan::platform {
namespace {
std::mutex g_lock;
void write(std::FILE* f, std::string_view text) {
  std::lock_guard lock(g_lock);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

// The newline is appended beforehand so that text and line end go out under one lock.
void out(std::string_view line) { write(stdout, std::string(line) + "\n"); }
void err(std::string_view line) { write(stderr, std::string(line) + "\n"); }
void out_raw(std::string_view text) { write(stdout, text); }
void err_raw(std::string_view text) { write(stderr, text); }

}  // namespace quorlan::platform
