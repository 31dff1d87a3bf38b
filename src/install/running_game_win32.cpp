// Windows side of the running-game check: a snapshot of the process list.
//
// Every process named "Client.exe" (case ignored) is opened for the least query right and
// asked for its image path, which is compared, case ignored, with this game root's
// "Client.exe". Any such process that cannot be opened or asked (one running with higher
// rights, for instance) counts as ours: doubt blocks the update.
//
// The comparison is of plain path text. It relies on the game root being the canonical
// absolute path the launcher chose; "/" in the root is fine, the join turns it into "\".
#include <windows.h>
#include <tlhelp32.h>

#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "fs/utf8.h"
#include "install/client_identity.h"
#include "install/running_game.h"

namespace kex {
namespace {

bool to_wide(const char* text, std::wstring* out) {
  const size_t len = std::strlen(text);
  out->clear();
  if (len == 0) return true;
  if (!utf8_is_valid(text, len)) return false;
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(len), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(len), out->data(), n) == n;
}

// Case is ignored the way the file system ignores it (ordinal, upper-case mapping), not by
// the user's locale.
bool same_text_ignoring_case(const wchar_t* a, int a_len, const wchar_t* b, int b_len) {
  return ::CompareStringOrdinal(a, a_len, b, b_len, TRUE) == CSTR_EQUAL;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

enum class Verdict { kOther, kOursOrUnknown };

Verdict inspect(DWORD pid, const std::wstring& want) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.ok()) return Verdict::kOursOrUnknown;
  wchar_t image[2048];
  DWORD size = static_cast<DWORD>(std::size(image));
  if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) return Verdict::kOursOrUnknown;
  return same_text_ignoring_case(image, static_cast<int>(size), want.c_str(), static_cast<int>(want.size()))
             ? Verdict::kOursOrUnknown
             : Verdict::kOther;
}

}  // namespace

bool game_not_running(const char* game_root) {
  try {
    if (game_root == nullptr) return false;
    char joined[PATH_MAX_BYTES];
    if (!path_join_under(game_root, kClientExeName, joined, sizeof joined)) return false;
    std::wstring want;
    if (!to_wide(joined, &want)) return false;
    std::wstring name;
    if (!to_wide(kClientExeName, &name)) return false;

    Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.ok()) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) return true;
    do {
      if (same_text_ignoring_case(entry.szExeFile, -1, name.c_str(), static_cast<int>(name.size())) &&
          inspect(entry.th32ProcessID, want) == Verdict::kOursOrUnknown) {
        return false;
      }
    } while (::Process32NextW(snapshot.get(), &entry));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace kex
