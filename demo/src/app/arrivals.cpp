/*
 * Keeps a count of unseen messages per contact and their sum, and turns reports into listener
 * calls. One lock covers both, so a report's new counts and the calls it causes are finished
 * before the next report begins. The last reported chat and window state decide whether a message
 * counts at all. Notification text is decoded into code points before it is cut, so no character
 * is split.
 */
#include "app/arrivals.h"

#include <cstdint>
#include <vector>

#include "quorlan/bytes.h"

namespace quorlan::app {
namespace {

// One character of valid UTF-8: its code point and its bytes.
struct Char {
  std::uint32_t code;
  std::string_view bytes;
};

// Needs valid UTF-8, since the lead byte alone sets the length and the following bytes are read
// unchecked. The bytes E2 80 A6 give n = 3 and the code 0x2, then 0x80, then 0x2026. The views
// point into `s`, which must outlive the result.
std::vector<Char> characters(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < n; ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(Char{code, s.substr(i, n)});
    i += n;
  }
  return out;
}

bool ends_line(std::uint32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string notice_line(std::string_view text) {
  const std::string valid = utf8_lossy(as_bytes(text));
  const std::vector<Char> chars = characters(valid);
  std::size_t begin = 0;
  while (begin < chars.size()) {
    std::size_t end = begin;
    while (end < chars.size() && !ends_line(chars[end].code)) ++end;
    std::string line;
    for (std::size_t i = begin; i < end; ++i)
      line += is_control(chars[i].code) ? std::string_view(" ") : chars[i].bytes;
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) {
      const std::vector<Char> kept = characters(trimmed);
      if (kept.size() <= kNoticeChars) return std::string(trimmed);
      std::string cut;
      for (std::size_t i = 0; i < kNoticeChars; ++i) cut += kept[i].bytes;
      return std::string(trim_white_space(cut)) + "…";
    }
    // Steps over the line end; CR LF therefore yields an empty line in between, which is skipped
    // as blank.
    begin = end + 1;
  }
  return "";
}

void Arrivals::message(std::string_view contact, std::string_view text) {
  std::lock_guard lock(m_);
  const bool focused = window_shown_ && window_focused_;
  if (focused && contact == shown_chat_) return;  // read where it appears
  auto it = waiting_.find(contact);
  if (it == waiting_.end()) it = waiting_.emplace(std::string(contact), 0).first;
  ++it->second;
  ++total_;
  // A focused window showing another chat gets the higher count but no notification.
  if (!focused && listener_.notify) listener_.notify(it->first, notice_line(text));
  if (listener_.waiting) listener_.waiting(total_);
}

void Arrivals::contact_renamed(std::string_view from, std::string_view to) {
  std::lock_guard lock(m_);
  auto it = waiting_.find(from);
  if (it == waiting_.end() || from == to) return;
  const std::size_t count = it->second;
  // Copied because the erase destroys the key, and the listener still needs the old name.
  const std::string old_name = it->first;
  waiting_.erase(it);
  if (to.empty()) {
    total_ -= count;
  } else {
    // Adds rather than assigns: 2 waiting under the old name and 1 under the new make 3, and the
    // total stays as it was.
    waiting_[std::string(to)] += count;
  }
  if (listener_.seen) listener_.seen(old_name);
  if (listener_.waiting) listener_.waiting(total_);
}

void Arrivals::seen_locked(const std::string& contact) {
  auto it = waiting_.find(contact);
  if (it == waiting_.end()) return;
  total_ -= it->second;
  waiting_.erase(it);
  if (listener_.seen) listener_.seen(contact);
  if (listener_.waiting) listener_.waiting(total_);
}

void Arrivals::chat_shown(std::string_view contact) {
  std::lock_guard lock(m_);
  // Stored even while the window is hidden, so that a later window report can mark this chat seen.
  shown_chat_ = std::string(contact);
  if (window_shown_ && !shown_chat_.empty()) seen_locked(shown_chat_);
}

void Arrivals::window_state(bool shown, bool focused) {
  std::lock_guard lock(m_);
  window_shown_ = shown;
  window_focused_ = focused;
  if (shown && focused && !shown_chat_.empty()) seen_locked(shown_chat_);
}

void Arrivals::subscribe(Listener listener) {
  std::lock_guard lock(m_);
  // The new listener is not told the current count; it hears of the next change.
  listener_ = std::move(listener);
}

std::size_t Arrivals::waiting() const {
  std::lock_guard lock(m_);
  return total_;
}

}  // namespace quorlan::app
