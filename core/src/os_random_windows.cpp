// The system-preferred generator through BCryptGenRandom; where bcrypt.dll cannot give it,
// RtlGenRandom (advapi32's SystemFunction036). Both are looked up at run time, so a system
// missing either still starts.
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "os_random.h"

namespace quorlan {

namespace {

constexpr unsigned long kUseSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
using BCryptGenRandomFn = long(WINAPI*)(void* algorithm, unsigned char* buffer, unsigned long size,
                                        unsigned long flags);
using RtlGenRandomFn = unsigned char(WINAPI*)(void* buffer, unsigned long size);

// Returns null when the DLL or the export is missing. The module is never freed, because the
// returned pointer is valid only while the DLL stays loaded. The flag limits the search to the
// system directory.
template <class Fn>
Fn lookup(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct Sources {
  BCryptGenRandomFn bcrypt = lookup<BCryptGenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
  RtlGenRandomFn rtl = lookup<RtlGenRandomFn>(L"advapi32.dll", "SystemFunction036");
};

// The lookup runs once, on the first call; C++ makes the initialisation of a local static safe
// when several threads arrive together.
const Sources& sources() {
  static const Sources s;
  return s;
}

constexpr int kNoSource = -1;

}  // namespace

int os_random_fill(std::span<std::uint8_t> out) {
  const Sources& s = sources();
  std::size_t done = 0;
  while (done < out.size()) {
    // The system calls take a 32-bit size, so large requests go in pieces of at most 1 GiB: 2.5
    // GiB takes three rounds.
    const unsigned long n = static_cast<unsigned long>(std::min<std::size_t>(out.size() - done, 1u << 30));
    long status = -1;
    if (s.bcrypt != nullptr) status = s.bcrypt(nullptr, out.data() + done, n, kUseSystemPreferredRng);
    // Reached both when bcrypt is absent, through the initial -1, and when it failed; the fallback
    // then fills the same piece again from its start.
    if (status != 0) {
      if (s.rtl == nullptr) return s.bcrypt != nullptr ? static_cast<int>(status) : kNoSource;
      // A last error of 0 is reported as 1, since 0 would tell the caller that the buffer was
      // filled.
      if (!s.rtl(out.data() + done, n)) return static_cast<int>(GetLastError() != 0 ? GetLastError() : 1);
    }
    done += n;
  }
  return 0;
}

std::string os_random_error_text(int err) {
  if (err == kNoSource) return "no system random source";
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%08x", static_cast<unsigned>(err));
  return text;
}

}  // namespace quorlan
