// The texts that show a trust-on-first-use outcome, one string per output line (no line breaks).
#pragma once

#include <string>
#include <vector>

#include "store/profile.h"

namespace quorlan::cli {

std::vector<std::string> pin_outcome_lines(const std::string& name, const store::PinOutcome& outcome);

// A dialled contact's address answered with another key (`answered`, a fingerprint): the error.
std::string wrong_peer_text(const std::string& name, const std::string& answered);

}  // namespace quorlan::cli
