// UTF-8 ↔ UTF-16 for the Windows platform code, the current user's security identifier, an
// owner-only security descriptor and Win32 error codes as errno values. Windows builds only.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorlan::platform::windows {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The user this process runs as, as a string SID ("S-1-5-21-…"); "" if it cannot be read.
const std::string& user_sid();

// A security descriptor whose protected access list grants the current user alone full access
// (no inherited entries): for files only their owner may read. Null when it cannot be built.
struct LocalFree_ {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFree_>;
SecurityDescriptor owner_only_descriptor();

// The errno value (ENOENT, EACCES, EEXIST, ENOSPC, …) for a Win32 error code; EIO for the rest.
int errno_of(DWORD win32_error);

}  // namespace quorlan::platform::windows
