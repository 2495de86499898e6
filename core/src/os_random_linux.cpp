// The kernel's random source through getrandom(2), blocking only until it is first seeded.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "os_random.h"

namespace quorlan {

int os_random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string os_random_error_text(int err) { return std::strerror(err); }

}  // namespace quorlan
