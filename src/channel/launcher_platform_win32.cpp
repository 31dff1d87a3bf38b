// The Windows launcher is one PE executable named "KexLauncher.exe" in the "win-x64"
// package.
#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "channel/launcher_image_check.h"
#include "channel/launcher_platform.h"
#include "fs/fs.h"
#include "fs/fs_fault.h"
#include "fs/utf8.h"

namespace kex {

const char* launcher_platform_key() { return "win-x64"; }
const char* launcher_entry_point() { return "KexLauncher.exe"; }
bool launcher_image_ok(const char* path, int64_t expected_size) { return launcher_pe_image_ok(path, expected_size); }
unsigned long launcher_process_id() { return static_cast<unsigned long>(::GetCurrentProcessId()); }

namespace {

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
};

struct LocalFreer {
  HLOCAL p;
  ~LocalFreer() { ::LocalFree(p); }
};

bool widen(const std::string& s, std::wstring* out) {
  if (s.empty() || !utf8_is_valid(s.c_str())) return false;
  const int w = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (w <= 0) return false;
  out->assign(static_cast<size_t>(w), L'\0');
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out->data(), w) ==
         w;
}

// The token's user, and the owner it gives to what it creates (an elevated administrator
// creates objects owned by the Administrators group).
bool token_sids(std::vector<BYTE>* user, std::vector<BYTE>* owner) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  HandleCloser token{raw};
  auto query = [&](TOKEN_INFORMATION_CLASS cls, std::vector<BYTE>* buf) {
    DWORD need = 0;
    ::GetTokenInformation(raw, cls, nullptr, 0, &need);
    if (need == 0) return false;
    buf->resize(need);
    return ::GetTokenInformation(raw, cls, buf->data(), need, &need) != 0;
  };
  return query(TokenUser, user) && query(TokenOwner, owner);
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

// S-1-3-4, "owner rights": whoever owns the folder, which is checked to be this user.
bool is_owner_rights(PSID sid) {
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  BYTE buf[SECURITY_MAX_SID_SIZE];
  PSID owner_rights = buf;
  if (!::InitializeSid(owner_rights, &creator, 1)) return false;
  *::GetSidSubAuthority(owner_rights, 0) = 4;
  return ::EqualSid(sid, owner_rights) != 0;
}

// Rights that let a holder change what is in the folder or who may.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                               GENERIC_ALL;

// Whoever may write here besides this user must be able to do anything on the machine
// anyway (the system and administrators); anyone else makes the folder shared. Allow
// entries meant only for what is created inside count too: they would hand the next
// package file to that account. The creator-owner entry stands for whoever creates a
// file, which inside a folder only we can write is us; the owner-rights entry stands for
// the owner, checked before to be this user.
bool dacl_is_private(PACL dacl, PSID user, PSID owner) {
  if (dacl == nullptr) return false;  // no DACL at all: everyone has full access
  ACL_SIZE_INFORMATION info;
  if (!::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return false;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return false;
    const auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // object or callback entries: unknown ground
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if ((ace->Mask & kWriteRights) == 0) continue;
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (::EqualSid(sid, user) || ::EqualSid(sid, owner)) continue;
    if (is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid) ||
        is_well_known(sid, WinCreatorOwnerSid) || is_owner_rights(sid)) {
      continue;
    }
    return false;
  }
  return true;
}

// Missing parents are made as the shell makes them; existing ones may be reparse points
// (a profile folder redirected to another disk is common).
bool make_parents(const std::wstring& dir) {
  const size_t cut = dir.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut < 3) return true;
  const std::wstring parent = dir.substr(0, cut);
  if (::GetFileAttributesW(parent.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const int r = ::SHCreateDirectoryExW(nullptr, parent.c_str(), nullptr);
  return r == ERROR_SUCCESS || r == ERROR_ALREADY_EXISTS || r == ERROR_FILE_EXISTS;
}

}  // namespace

CacheDirStatus private_cache_dir_prepare(const std::string& dir) {
  std::wstring w;
  if (dir.size() >= PATH_MAX_BYTES || !widen(dir, &w)) return CacheDirStatus::kCannotCreate;
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  if (::GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return CacheDirStatus::kCannotCreate;
    if (!make_parents(w)) return CacheDirStatus::kCannotCreate;
    // It inherits the parent's entries, which for the local application data folder are
    // this user's, the system's and the administrators'. What is there afterwards is
    // checked like a folder that was there before: another account may have made it.
    if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return CacheDirStatus::kCannotCreate;
    }
  }
  // One handle on the object at the name itself: what is checked is what the name holds.
  HandleCloser h{::CreateFileW(w.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (h.h == INVALID_HANDLE_VALUE) return CacheDirStatus::kCannotCreate;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.h, &info)) return CacheDirStatus::kCannotCreate;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return CacheDirStatus::kNotPrivate;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return CacheDirStatus::kCannotCreate;

  std::vector<BYTE> user_buf, owner_buf;
  if (!token_sids(&user_buf, &owner_buf)) return CacheDirStatus::kNotPrivate;
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buf.data())->User.Sid;
  PSID token_owner = reinterpret_cast<TOKEN_OWNER*>(owner_buf.data())->Owner;

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return CacheDirStatus::kNotPrivate;
  }
  LocalFreer free_sd{sd};
  if (owner == nullptr || !(::EqualSid(owner, user) || ::EqualSid(owner, token_owner))) {
    return CacheDirStatus::kNotPrivate;
  }
  return dacl_is_private(dacl, user, token_owner) ? CacheDirStatus::kReady : CacheDirStatus::kNotPrivate;
}

}  // namespace kex

namespace kex {

LauncherSwap launcher_swap_in(const std::string& exe, const std::string& new_file, const std::string& old_file) {
  fs_remove_file(old_file.c_str());
  std::wstring w_exe, w_old;
  // The first rename is not written through by itself: the second one is, and flushing
  // the volume's log for it takes the first along. Waiting for the disk in between would
  // only widen the moment in which no program has the name.
  if (!widen(exe, &w_exe) || !widen(old_file, &w_old) || fs_fault_operation() ||
      !::MoveFileExW(w_exe.c_str(), w_old.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    fs_remove_file(new_file.c_str());
    return LauncherSwap::kOldNotKept;
  }
  if (!fs_replace_file(new_file.c_str(), exe.c_str())) {
    fs_replace_file(old_file.c_str(), exe.c_str());
    fs_remove_file(new_file.c_str());
    return LauncherSwap::kNewNotPlaced;
  }
  return LauncherSwap::kDone;
}

}  // namespace kex
