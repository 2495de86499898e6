/*
 * Converts text between UTF-8 and UTF-16, and uses that to build an access list for the current
 * user. The user's SID is read once and kept as UTF-8, then widened again into the descriptor
 * string that Windows parses. Failures on this path surface as an empty SID or a null descriptor,
 * which callers must check for. The error code mapping stands apart.
 */
#include "platform/windows/win_text.h"

#include <sddl.h>

#include <cerrno>

namespace quorlan::platform::windows {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. Lengths are explicit, so no terminator is counted: the two bytes
  // of "é" give n = 1. Empty input returned earlier because the API rejects a zero length.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

const std::string& user_sid() {
  // Runs once, on first use; a failure is kept too, as "".
  static const std::string sid = [] {
    std::string text;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return text;
    DWORD size = 0;
    // Expected to fail: it only reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size == 0 ? 1 : size]);
    if (GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
      wchar_t* str = nullptr;
      // The SID points into `buf`, which must outlive this call.
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &str)) {
        text = narrow(str);
        LocalFree(str);
      }
    }
    CloseHandle(token);
    return text;
  }();
  return sid;
}

SecurityDescriptor owner_only_descriptor() {
  if (user_sid().empty()) return nullptr;
  // Protected DACL (no inheritance), one entry: full file access for the user.
  const std::wstring sddl = L"D:P(A;;FA;;;" + wide(user_sid()) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  // The descriptor was allocated by Windows with LocalAlloc, hence the LocalFree deleter.
  return SecurityDescriptor(sd);
}

int errno_of(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;
    case ERROR_DIRECTORY: return EISDIR;
    case ERROR_TOO_MANY_LINKS: return EMLINK;
    default: return EIO;
  }
}

}  // namespace quorlan::platform::windows
