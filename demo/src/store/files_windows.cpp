// The file layer of files.h on Windows. New files get a protected access list that grants the
// current user alone access (the owner-only mode of the POSIX build); a file is published by
// writing and flushing a temporary sibling and moving it over the target with MoveFileEx
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), or without replacing for an exclusive
// create and a keep-aside. Reads report the owner as own_user_id() when the file's owner is the
// current user, and the mode as 0600 when no one else (beyond the local system and the
// administrators) has an entry in its access list.
#include <windows.h>

#include <aclapi.h>
#include <direct.h>
#include <sddl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/windows/win_text.h"
#include "quorlan/secret.h"
#include "store/files.h"

namespace quorlan::store {

namespace win = platform::windows;

std::string errno_text(int err) { return std::strerror(err); }

// Windows has no numeric user id here, so 0 simply stands for the current user. It is not the
// superuser: describe() gives this value to files the user owns and kOtherOwner to the rest.
unsigned own_user_id() { return 0; }

// The causes run from outermost to innermost, so the last one is the system's own reason. An error
// without causes is its own reason.
std::string reason_of(const Error& e) { return e.causes().empty() ? e.message() : e.causes().back(); }

namespace {

constexpr unsigned kOtherOwner = 1;

// The process id keeps running processes apart and the atomic counter keeps threads and repeated
// calls apart: process 412 writing "invites" gets "invites.tmp-412-0", then "invites.tmp-412-1".
// The name stays in the target's folder, so the later move is a rename within one volume.
std::string unique_temp_for(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

// "<verb> <path>: <the system's reason>", an I/O error about `path`.
std::unexpected<Error> failure(int err, std::string_view verb, const std::string& path) {
  return fail(Error::io(path, err, std::string(verb) + " " + path));
}

// Closes the handle on every return path. Code that closes it early must set `h` back to
// INVALID_HANDLE_VALUE, or the destructor would close it a second time.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Owner and access of an open file, as POSIX would report them.
void describe(HANDLE h, ReadResult& r) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The least favourable answer is set first, so a failed security query leaves the file looking
  // like another user's and open to all. A null access list, which on Windows grants everyone
  // access, also keeps 0666.
  r.owner = kOtherOwner;
  r.mode = 0666;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return;
  }
  wchar_t* owner_text = nullptr;
  if (owner != nullptr && ConvertSidToStringSidW(owner, &owner_text)) {
    if (win::narrow(owner_text) == win::user_sid()) r.owner = own_user_id();
    LocalFree(owner_text);
  }
  if (dacl != nullptr) {
    bool others = false;
    // Only entries that grant access count; one for any other account turns the mode into 0644. A
    // list with no entries at all grants nothing and therefore reports 0600.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      // The SID is stored inside the entry and begins at SidStart, so its address serves as the
      // PSID and is not freed separately.
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      wchar_t* text = nullptr;
      if (!ConvertSidToStringSidW(sid, &text)) {
        // A grantee that cannot be named is counted as someone else, so the file is never reported
        // as private on incomplete knowledge.
        others = true;
        continue;
      }
      const std::string who = win::narrow(text);
      // The local system and the administrators can read every file anyway: not "others".
      if (who != win::user_sid() && who != "S-1-5-18" && who != "S-1-5-32-544") others = true;
      LocalFree(text);
    }
    r.mode = others ? 0644 : 0600;
  }
  // `owner` and `dacl` point into this descriptor, so it is freed last and they are not freed
  // themselves.
  LocalFree(sd);
}

// Writes and flushes a new owner-only file at `tmp`; removes it again on failure.
Status write_temp(ByteView data, const std::string& tmp) {
  win::SecurityDescriptor sd = win::owner_only_descriptor();
  if (!sd) return failure(EACCES, "cannot create", tmp);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  const std::wstring wtmp = win::wide(tmp);
  Handle f;
  // Share mode 0 keeps everyone else from opening the file while it is incomplete, and CREATE_NEW
  // fails if the name exists instead of writing into that file.
  f.h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return failure(win::errno_of(GetLastError()), "cannot create", tmp);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes writes of 1, 1 and 0.5 GiB. Without the cap a size of exactly 4 GiB would be cut to 0.
    // Empty data skips the loop and yields an empty file.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(f.h, data.data() + done, want, &n, nullptr) || n == 0) {
      // The error is read before the clean-up calls, which could overwrite it. The handle has to
      // be closed before the delete, because it was opened without sharing and DeleteFileW would
      // fail on it.
      int e = win::errno_of(GetLastError());
      CloseHandle(f.h);
      f.h = INVALID_HANDLE_VALUE;
      DeleteFileW(wtmp.c_str());
      return failure(e, "cannot write", tmp);
    }
    done += n;
  }
  // The content must be on the disk before the caller moves the file into place; otherwise a crash
  // could leave the final name on incomplete data.
  if (!FlushFileBuffers(f.h)) {
    int e = win::errno_of(GetLastError());
    CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    DeleteFileW(wtmp.c_str());
    return failure(e, "cannot sync", tmp);
  }
  // The destructor of `f` closes the handle on this return, so the callers can move the unshared
  // file straight away.
  return {};
}

// 0, or the Win32 error of the move.
DWORD move(const std::string& from, const std::string& to, bool replace) {
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  return MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(), flags) ? 0 : GetLastError();
}

// A handle open for writing (the POSIX descriptor's counterpart).
class WindowsFile final : public WritableFile {
 public:
  // Takes ownership of an open, valid handle; the destructor closes it unconditionally.
  WindowsFile(HANDLE h, std::uint64_t size) : h_(h), size_(size) {}
  ~WindowsFile() override { CloseHandle(h_); }

  int write(ByteView data) override { return write_from(data, nullptr); }
  int write_at(std::uint64_t offset, ByteView data) override { return write_from(data, &offset); }
  int sync() override { return FlushFileBuffers(h_) ? 0 : win::errno_of(GetLastError()); }
  int truncate(std::uint64_t size) override {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts or extends at the current position, so the pointer is moved first. It
    // stays at the new size, and a following write() continues from there.
    if (!SetFilePointerEx(h_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h_)) return win::errno_of(GetLastError());
    return 0;
  }
  void write_back(std::uint64_t, std::uint64_t) override {}
  std::uint64_t size_at_open() const override { return size_; }

 private:
  // Shared by write() and write_at(): a null `offset` means the current position, otherwise each
  // piece goes to `*offset` plus what is already written. An error can leave the earlier pieces in
  // the file.
  int write_from(ByteView data, const std::uint64_t* offset) {
    std::size_t done = 0;
    while (done < data.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
      OVERLAPPED at{};
      if (offset != nullptr) {
        const std::uint64_t pos = *offset + done;
        // The 64-bit position is split into two halves: 0x100000010 becomes OffsetHigh 1 and
        // Offset 0x10.
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
      }
      if (!WriteFile(h_, data.data() + done, want, &n, offset != nullptr ? &at : nullptr)) {
        return win::errno_of(GetLastError());
      }
      // A successful write of no bytes would make the loop spin forever, so it ends as an I/O
      // error.
      if (n == 0) return EIO;
      done += n;
    }
    return 0;
  }

  HANDLE h_;
  std::uint64_t size_;
};

// A whole-file LockFileEx; the lock goes with the handle, as flock's goes with the descriptor.
class WindowsLock final : public HeldLock {
 public:
  explicit WindowsLock(HANDLE h) : h_(h) {}
  ~WindowsLock() override {
    OVERLAPPED whole{};
    // The range must match the one locked in lock(). Unlocking explicitly frees waiters at once,
    // whereas after a bare close the system may release the lock somewhat later.
    UnlockFileEx(h_, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(h_);
  }

 private:
  HANDLE h_;
};

// Implements FileSystem directly, with no data members, so the one instance can be shared between
// threads. replace() and create_exclusive() both go through write_temp and move, and differ in
// whether the move may replace the target.
class WindowsFileSystem : public FileSystem {
 public:
  ReadResult read(const std::string& path, ReadOptions options) override {
    ReadResult r;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (options.private_file) flags |= FILE_FLAG_OPEN_REPARSE_POINT;  // a link is not followed
    Handle f;
    // READ_CONTROL is needed by describe() to query the owner and access list. Full sharing lets
    // other handles keep writing, renaming or deleting the file, and FILE_FLAG_BACKUP_SEMANTICS
    // lets a folder be opened so that it can be reported as EISDIR.
    f.h = CreateFileW(win::wide(path).c_str(), GENERIC_READ | READ_CONTROL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f.h == INVALID_HANDLE_VALUE) {
      r.error = win::errno_of(GetLastError());
      r.status = r.error == ENOENT ? ReadStatus::NotFound : ReadStatus::Failed;
      return r;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(f.h, &info)) {
      r.error = win::errno_of(GetLastError());
      return r;
    }
    // Runs before the type checks, so owner and mode are filled in even when the read then fails
    // with EISDIR or ELOOP.
    describe(f.h, r);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      r.error = EISDIR;
      return r;
    }
    if (options.private_file && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      r.error = ELOOP;
      return r;
    }
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // Reserving the full size means that a file which does not grow meanwhile is appended without
    // reallocation, which would leave unwiped copies of its content in freed memory.
    if (size > 0) r.data.reserve(static_cast<std::size_t>(size));
    std::uint8_t buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) {
        r.error = win::errno_of(GetLastError());
        secure_wipe(buf, sizeof buf);
        // A failed read hands out no partial content: what was gathered is wiped before it is
        // dropped, and the status is still the initial Failed.
        secure_wipe(r.data.data(), r.data.size());
        r.data.clear();
        return r;
      }
      if (n == 0) break;
      r.data.insert(r.data.end(), buf, buf + n);
    }
    secure_wipe(buf, sizeof buf);
    r.status = ReadStatus::Ok;
    return r;
  }

  Status replace(const std::string& path, ByteView data) override {
    return write_via(path, data, unique_temp_for(path));
  }

  Status replace(const std::string& path, ByteView data, const std::string& tmp_path) override {
    DeleteFileW(win::wide(tmp_path).c_str());  // a stale temporary left by a crash
    return write_via(path, data, tmp_path);
  }

  Result<bool> create_exclusive(const std::string& path, ByteView data) override {
    std::string tmp = unique_temp_for(path);
    // The data is complete and flushed before the name is claimed, so nobody can see a
    // half-written file under `path`. When another file was there first, the temporary is deleted
    // and the result is false, not an error.
    if (Status st = write_temp(data, tmp); !st) return fail(st.error());
    // A move that does not replace publishes the complete file only if the name is still free.
    DWORD e = move(tmp, path, false);
    if (e == 0) return true;
    DeleteFileW(win::wide(tmp).c_str());
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
    return failure(win::errno_of(e), "cannot create", path);
  }

  Result<std::string> keep_aside(const std::string& path, std::string_view suffix, std::uint64_t now_seconds) override {
    std::string base = path + "." + std::string(suffix) + "-" + std::to_string(now_seconds);
    std::string target = base;
    // The move itself tests whether the name is free, so no other process can slip in between a
    // check and the rename. With suffix "unreadable" and time 1000, "invites" tries
    // "invites.unreadable-1000", then "invites.unreadable-1000-1", then "-2".
    for (int i = 1;; ++i) {
      DWORD e = move(path, target, false);
      if (e == 0) return target;
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) return fail(Error::io(path, win::errno_of(e)));
      target = base + "-" + std::to_string(i);
    }
  }

  Result<std::string> keep_copy_aside(const std::string& path, std::string_view suffix,
                                      std::uint64_t now_seconds) override {
    std::string base = path + "." + std::string(suffix) + "-" + std::to_string(now_seconds);
    std::string target = base;
    DWORD e = 0;
    for (int i = 1;; ++i) {
      // CreateHardLinkW never replaces an existing name, so a taken one moves on to the next
      // counter. Any other failure leaves the loop.
      if (CreateHardLinkW(win::wide(target).c_str(), win::wide(path).c_str(), nullptr)) return target;
      e = GetLastError();
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) break;
      target = base + "-" + std::to_string(i);
    }
    // These three errors are taken to mean that no link can be made here, and a copy is tried
    // instead; all others are returned.
    if (win::errno_of(e) != ENOTSUP && win::errno_of(e) != EMLINK && win::errno_of(e) != EACCES) {
      return fail(Error::io(path, win::errno_of(e)));
    }
    // No hard links here: a copy, published only under a free name.
    ReadResult r = read(path, {});
    if (r.status != ReadStatus::Ok) return fail(Error::io(path, r.error));
    SecretBytes keep = SecretBytes::take(r.data);
    // Starts with the name the link loop stopped at; if that is taken, the counter begins again at
    // 1. create_exclusive returns false for a taken name, so no kept file is overwritten.
    for (int i = 1;; ++i) {
      auto created = create_exclusive(target, ByteView(keep.data(), keep.size()));
      if (!created) return fail(created.error());
      if (*created) return target;
      target = base + "-" + std::to_string(i);
    }
  }

  Status remove(const std::string& path) override {
    if (!DeleteFileW(win::wide(path).c_str())) {
      int e = win::errno_of(GetLastError());
      if (e != ENOENT) return failure(e, "cannot remove", path);
    }
    return {};
  }

  BufferResult read_buffer(const std::string& path) override {
    BufferResult out;
    ReadResult r = read(path, {});
    out.status = r.status;
    out.error = r.error;
    if (r.status != ReadStatus::Ok) return out;
    // At least one byte is allocated, so an empty file still gets a non-null buffer. The nothrow
    // form turns a lack of memory into a result the caller can test.
    out.bytes.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(r.data.size(), 1)]);
    if (!out.bytes) {
      out.status = ReadStatus::Failed;
      out.error = ENOMEM;
      out.out_of_memory = true;
      return out;
    }
    std::copy(r.data.begin(), r.data.end(), out.bytes.get());
    out.size = r.data.size();
    return out;
  }

  OpenResult open_write(const std::string& path, OpenMode mode) override {
    OpenResult out;
    win::SecurityDescriptor sd = win::owner_only_descriptor();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    DWORD access = GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
      case OpenMode::CreateNew:
        disposition = CREATE_NEW;  // fails on any name that exists, a link included
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        break;
      case OpenMode::Truncate: disposition = CREATE_ALWAYS; break;
      // With append access alone, and no right to write data elsewhere, Windows puts each write at
      // the end of the file.
      case OpenMode::Append: access = FILE_APPEND_DATA; break;
      case OpenMode::Existing: break;
    }
    const bool creates = mode == OpenMode::CreateNew || mode == OpenMode::Truncate;
    // Without the descriptor a new file would take its folder's inherited access, so creating
    // modes stop here. The other modes do not need it.
    if (creates && !sd) {
      out.error = EACCES;
      return out;
    }
    HANDLE h = CreateFileW(win::wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           creates ? &sa : nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      out.error = win::errno_of(GetLastError());
      return out;
    }
    LARGE_INTEGER size{};
    // A file just created or emptied has size 0, so only existing files are asked; a failed query
    // also counts as 0.
    if (!creates && !GetFileSizeEx(h, &size)) size.QuadPart = 0;
    out.file = std::make_unique<WindowsFile>(h, static_cast<std::uint64_t>(size.QuadPart));
    return out;
  }

  // Moves are written through (MOVEFILE_WRITE_THROUGH): there is no folder to sync.
  int sync_dir(const std::string&) override { return 0; }

  ListResult list(const std::string& dir) override {
    ListResult out;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(win::wide(dir + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
      out.error = win::errno_of(GetLastError());
      return out;
    }
    do {
      std::string name = win::narrow(found.cFileName);
      if (name != "." && name != "..") out.names.push_back(std::move(name));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return out;
  }

  // A folder made in the user's profile takes its access list, which is closed to other users.
  int make_dir(const std::string& path) override { return ::_wmkdir(win::wide(path).c_str()) == 0 ? 0 : errno; }

  PathInfo info(const std::string& path) override {
    PathInfo out;
    const DWORD attributes = GetFileAttributesW(win::wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      out.error = win::errno_of(GetLastError());
      return out;
    }
    out.is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.owner = own_user_id();  // the folder's access list is the one the user's profile gives
    return out;
  }

  std::uint64_t free_bytes(const std::string& dir) override {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(win::wide(dir).c_str(), &available, nullptr, nullptr)) return 0;
    return available.QuadPart;
  }

  int rename(const std::string& from, const std::string& to) override {
    DWORD e = move(from, to, true);
    return e == 0 ? 0 : win::errno_of(e);
  }

  int link(const std::string& from, const std::string& to) override {
    // CreateHardLinkW takes the new name first, hence the swapped order.
    if (CreateHardLinkW(win::wide(to).c_str(), win::wide(from).c_str(), nullptr)) return 0;
    return win::errno_of(GetLastError());
  }

  LockResult lock(const std::string& path) override {
    LockResult out;
    win::SecurityDescriptor sd = win::owner_only_descriptor();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    // Sharing is fully open so that a second process can open the file and wait in LockFileEx,
    // instead of failing here with a sharing violation.
    HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sd ? &sa : nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      out.error = win::errno_of(GetLastError());
      return out;
    }
    OVERLAPPED whole{};
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the holder. The range starts at 0 and
    // may reach past the end, so an empty lock file works.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      out.error = win::errno_of(GetLastError());
      CloseHandle(h);
      return out;
    }
    out.lock = std::make_unique<WindowsLock>(h);
    return out;
  }

 private:
  Status write_via(const std::string& path, ByteView data, const std::string& tmp) {
    if (Status st = write_temp(data, tmp); !st) return st;
    if (DWORD e = move(tmp, path, true); e != 0) {
      // The old file is still in place after a failed move, so only the temporary has to go.
      DeleteFileW(win::wide(tmp).c_str());
      return failure(win::errno_of(e), "cannot replace", path);
    }
    return {};
  }
};

}  // namespace

FileSystem& posix() {
  // Built on first use; the language makes that initialisation thread-safe.
  static WindowsFileSystem fs;
  return fs;
}

}  // namespace quorlan::store
