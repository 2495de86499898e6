// Entry point of quorlan-demo: selects the command by its exact word, checks the operand count,
// runs it and turns its outcome into output and an exit status (0, 1, 2 or 3).
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

namespace quorlan::cli {

int run(const std::vector<std::string>& words, const DesktopShell& desktop);

}  // namespace quorlan::cli
