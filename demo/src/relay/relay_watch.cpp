#include "relay/relay_watch.h"

#include <algorithm>

namespace quorlan::net {

std::string watch_log(std::size_t tokens, std::size_t holding) {
  return "[relay] watch " + std::to_string(tokens) + " token(s) → " + std::to_string(holding) + " holding";
}

void WatchBoard::add(Waiter& w, std::span<const relay::Token> tokens) {
  for (const auto& t : tokens) {
    auto& list = by_token_[t];
    if (std::find(list.begin(), list.end(), &w) == list.end()) list.push_back(&w);
  }
  all_.push_back(&w);
  ++waiters_;
}

void WatchBoard::remove(Waiter& w, std::span<const relay::Token> tokens) {
  for (const auto& t : tokens) {
    auto it = by_token_.find(t);
    if (it == by_token_.end()) continue;
    std::erase(it->second, &w);
    if (it->second.empty()) by_token_.erase(it);
  }
  std::erase(all_, &w);
  --waiters_;
}

void WatchBoard::deposited(const relay::Token& token) {
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return;
  for (Waiter* w : it->second) {
    if (std::find(w->hits.begin(), w->hits.end(), token) == w->hits.end()) w->hits.push_back(token);
    w->wake.cancel();
  }
}

void WatchBoard::recheck_all() {
  for (Waiter* w : all_) {
    w->recheck = true;
    w->wake.cancel();
  }
}

bool WatchBoard::admit(const Source& source, std::uint64_t limit) {
  auto& n = per_source_[source];
  if (n >= limit) {
    if (n == 0) per_source_.erase(source);
    return false;
  }
  ++n;
  return true;
}

void WatchBoard::release(const Source& source) {
  auto it = per_source_.find(source);
  if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

}  // namespace quorlan::net
