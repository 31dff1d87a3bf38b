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

namespace {

// What a look at the cache folder found; replaceable: a real folder of this user's whose
// entries let others in (made by a launcher that let it inherit them, or by hand).
struct CacheDirLook {
  CacheDirStatus status;
  bool replaceable;
};

CacheDirLook look_at_cache_dir(const std::wstring& w) {
  // One handle on the object at the name itself: what is checked is what the name holds.
  HandleCloser h{::CreateFileW(w.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (h.h == INVALID_HANDLE_VALUE) return {CacheDirStatus::kCannotCreate, false};
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.h, &info)) return {CacheDirStatus::kCannotCreate, false};
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return {CacheDirStatus::kNotPrivate, false};
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return {CacheDirStatus::kCannotCreate, false};

  std::vector<BYTE> user_buf, owner_buf;
  if (!token_sids(&user_buf, &owner_buf)) return {CacheDirStatus::kNotPrivate, false};
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buf.data())->User.Sid;
  PSID token_owner = reinterpret_cast<TOKEN_OWNER*>(owner_buf.data())->Owner;

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return {CacheDirStatus::kNotPrivate, false};
  }
  LocalFreer free_sd{sd};
  if (owner == nullptr || !(::EqualSid(owner, user) || ::EqualSid(owner, token_owner))) {
    return {CacheDirStatus::kNotPrivate, false};
  }
  if (dacl_is_private(dacl, user, token_owner)) return {CacheDirStatus::kReady, false};
  return {CacheDirStatus::kNotPrivate, true};
}

// Full control for this user, the system and the administrators, passed on to everything
// made inside; nothing inherited from the parent.
bool build_private_acl(std::vector<BYTE>* buf) {
  std::vector<BYTE> user_buf, owner_buf;
  if (!token_sids(&user_buf, &owner_buf)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buf.data())->User.Sid;
  BYTE system_sid[SECURITY_MAX_SID_SIZE], admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid, admins_size = sizeof admins_sid;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size) ||
      !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &admins_size)) {
    return false;
  }
  const PSID sids[] = {user, system_sid, admins_sid};
  DWORD size = sizeof(ACL);
  for (PSID sid : sids) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  buf->assign(size, 0);
  auto* acl = reinterpret_cast<PACL>(buf->data());
  if (!::InitializeAcl(acl, size, ACL_REVISION)) return false;
  for (PSID sid : sids) {
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid)) {
      return false;
    }
  }
  return true;
}

// Makes the folder with the private entries from its first moment, so that the parent's
// entries (a local application data folder may carry an extra write entry that a domain
// policy added) never reach it. False with the error of CreateDirectoryW.
bool create_private_dir(const std::wstring& w) {
  std::vector<BYTE> acl_buf;
  if (!build_private_acl(&acl_buf)) {
    ::SetLastError(ERROR_INVALID_ACL);
    return false;
  }
  auto* acl = reinterpret_cast<PACL>(acl_buf.data());
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  if (!::CreateDirectoryW(w.c_str(), &sa)) return false;
  // Wine takes no entries at creation, only ones set afterwards; on Windows this sets
  // what the folder has already.
  std::wstring name = w;
  ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, acl, nullptr);
  return true;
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
    // What is there afterwards is checked like a folder that was there before: another
    // account may have made it in between.
    if (!create_private_dir(w) && ::GetLastError() != ERROR_ALREADY_EXISTS) return CacheDirStatus::kCannotCreate;
  }
  const CacheDirLook found = look_at_cache_dir(w);
  if (!found.replaceable) return found.status;
  // A folder of ours that others may write into is never used as it is, since what is in
  // it may be theirs; it is removed with everything in it (only cached pieces that are
  // downloaded again) and made anew with the private entries. A folder that cannot be
  // had that way is refused.
  if (!fs_remove_tree(dir.c_str())) return CacheDirStatus::kNotPrivate;
  if (!create_private_dir(w)) {
    return ::GetLastError() == ERROR_ALREADY_EXISTS ? CacheDirStatus::kNotPrivate : CacheDirStatus::kCannotCreate;
  }
  const CacheDirLook made = look_at_cache_dir(w);
  return made.replaceable ? CacheDirStatus::kNotPrivate : made.status;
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
