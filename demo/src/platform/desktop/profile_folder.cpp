#include <cstdio>

#include "platform/desktop/desktop.h"

namespace quorlan::platform::desktop {

std::string profile_folder(std::string_view profile) {
  std::string out;
  for (unsigned char c : profile) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 (c == '.' && !out.empty());
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out.empty() ? "%" : out;
}

}  // namespace quorlan::platform::desktop
