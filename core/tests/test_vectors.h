// Helpers for the known-answer tests: load a vector file from QUORLAN_VECTORS_DIR and decode hex.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "quorlan/bytes.h"

namespace quorlan::test {

inline nlohmann::json load_vectors(const std::string& file) {
  std::ifstream in(std::string(QUORLAN_VECTORS_DIR) + "/" + file);
  if (!in) throw std::runtime_error("missing vector file " + file);
  return nlohmann::json::parse(in);
}

inline Bytes hex(const nlohmann::json& v) {
  auto b = from_hex(v.get<std::string>());
  if (!b) throw std::runtime_error("bad hex in vector file");
  return *b;
}

inline Bytes hex(std::string_view s) {
  auto b = from_hex(s);
  if (!b) throw std::runtime_error("bad hex literal");
  return *b;
}

}  // namespace quorlan::test
