// Windows side of process start: CreateProcessW.
//
// The program is resolved before the child exists and passed as the application name, so
// the system never searches for it: its own search would look in the launcher's directory
// and the current directory first, and a bare name without an extension would be taken
// from whichever file comes first. The command line repeats the resolved path as the
// first argument (children that locate themselves through it see the real file) and
// quotes every argument the way the child's argument splitting undoes it.
//
// The environment is a block built for the child alone (CREATE_UNICODE_ENVIRONMENT,
// sorted by name without regard to case, as the system expects), so the launcher's own
// environment never changes. No handle is inherited. A new session is a new process group
// (CREATE_NEW_PROCESS_GROUP): the game then receives none of the console control events
// meant for the launcher. Nothing asks for a console: a relaunched GUI launcher never
// gets a console window.
//
// The process handle is kept until process_wait takes the exit code, the way a POSIX
// child stays a zombie until it is waited for: a handle closed at once would let the
// process object, and its exit code, vanish before the caller asks for it. The thread
// handle is closed at once.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel/cmdline_quote.h"
#include "fs/ascii.h"
#include "fs/utf8.h"
#include "launch/launch_messages.h"
#include "launch/process.h"

namespace kex {
namespace {

// Strict UTF-8 to UTF-16: false for text that is not well-formed UTF-8.
bool to_wide(std::string_view text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  if (!utf8_is_valid(text.data(), text.size())) return false;
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out->data(),
                               n) == n;
}

// Strict UTF-16 to UTF-8: false for unpaired surrogates.
bool to_utf8(std::wstring_view text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out->data(),
                               n, nullptr, nullptr) == n;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "\\server\..." (which includes "\\?\..."): absolute on its own. "C:name"
// and "\name" depend on the current drive's directory or drive and are not.
bool is_absolute(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && is_separator(path[2])) {
    const wchar_t d = path[0];
    return (d >= L'A' && d <= L'Z') || (d >= L'a' && d <= L'z');
  }
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

bool full_path(const std::wstring& path, std::wstring* out, DWORD* error) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  for (int attempt = 0; attempt < 3 && size > 0; ++attempt) {
    out->assign(size, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), size, out->data(), nullptr);
    if (n > 0 && n < size) {
      out->resize(n);
      return true;
    }
    size = n;  // the current directory changed in between: try with the new size
  }
  *error = ::GetLastError();
  if (*error == ERROR_SUCCESS) *error = ERROR_BAD_PATHNAME;
  return false;
}

bool is_file(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The absolute path of the program. A name with a separator or a drive is a path, taken
// against the launcher's current directory. A bare name is looked up in the absolute
// entries of PATH only; without an extension it names a ".exe" file, as the system's own
// search reads it. Relative and empty entries would name whatever directory the launcher
// happens to be in.
bool resolve_program(const std::wstring& program, std::wstring* out, DWORD* error) {
  if (program.find_first_of(L"\\/:") != std::wstring::npos) return full_path(program, out, error);

  std::wstring name = program;
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  std::wstring search;
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    search.assign(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", search.data(), size);
    search.resize(n < size ? n : 0);
  }
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(L';', start);
    if (end == std::wstring::npos) end = search.size();
    std::wstring dir = search.substr(start, end - start);
    start = end + 1;
    // Entries may be quoted to hold a ';'... or just quoted.
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (!is_absolute(dir)) continue;
    if (!is_separator(dir.back())) dir += L'\\';
    const std::wstring candidate = dir + name;
    if (is_file(candidate)) return full_path(candidate, out, error);
  }
  *error = ERROR_FILE_NOT_FOUND;
  return false;
}

// The name part of an environment entry. Entries such as "=C:=C:\\dir" (the current
// directory of each drive) start with '=', which belongs to the name.
std::wstring_view entry_name(std::wstring_view entry) {
  const size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// The block of "NAME=value" strings, each NUL-terminated, sorted by name without regard
// to case, with a final NUL. An empty environment is two NULs.
bool environment_block(const std::vector<std::string>& environment, std::wstring* block, DWORD* error) {
  std::vector<std::wstring> entries;
  entries.reserve(environment.size());
  for (const std::string& e : environment) {
    std::wstring w;
    // An empty entry would end the block early.
    if (e.empty()) continue;
    if (!to_wide(e, &w)) {
      *error = ERROR_NO_UNICODE_TRANSLATION;
      return false;
    }
    entries.push_back(std::move(w));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view na = entry_name(a);
    const std::wstring_view nb = entry_name(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  block->clear();
  for (const std::wstring& e : entries) {
    block->append(e);
    block->push_back(L'\0');
  }
  if (entries.empty()) block->push_back(L'\0');
  block->push_back(L'\0');
  return true;
}

// Process handles of started children that were not waited for yet.
struct ChildTable {
  std::mutex lock;
  std::unordered_map<ProcessId, HANDLE> handles;
};

ChildTable& children() {
  static ChildTable* table = new ChildTable;  // never destroyed: children may outlive exit handlers
  return *table;
}

bool start(const ProcessRequest& request, ProcessId* pid, DWORD* error) {
  if (request.argv.empty() || request.argv[0].empty()) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  std::wstring wide_program;
  if (!to_wide(request.argv[0], &wide_program)) {
    *error = ERROR_NO_UNICODE_TRANSLATION;
    return false;
  }
  std::wstring program;
  if (!resolve_program(wide_program, &program, error)) return false;
  std::string program_utf8;
  if (!to_utf8(program, &program_utf8)) {
    *error = ERROR_NO_UNICODE_TRANSLATION;
    return false;
  }

  std::string line;
  for (size_t i = 0; i < request.argv.size(); ++i) {
    const std::string& arg = i == 0 ? program_utf8 : request.argv[i];
    if (!utf8_is_valid(arg.data(), arg.size())) {
      *error = ERROR_NO_UNICODE_TRANSLATION;
      return false;
    }
    if (i > 0) line.push_back(' ');
    if (arg.find('\0') != std::string::npos || !cmdline_append_quoted(&line, arg.c_str())) {
      *error = ERROR_FILENAME_EXCED_RANGE;
      return false;
    }
  }
  std::wstring wide_line;
  std::wstring wide_dir;
  std::wstring block;
  if (!to_wide(line, &wide_line) || !to_wide(request.working_dir, &wide_dir)) {
    *error = ERROR_NO_UNICODE_TRANSLATION;
    return false;
  }
  if (!environment_block(request.environment, &block, error)) return false;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (request.new_session) flags |= CREATE_NEW_PROCESS_GROUP;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), wide_line.data(), nullptr, nullptr, FALSE, flags, block.data(),
                        wide_dir.empty() ? nullptr : wide_dir.c_str(), &si, &pi)) {
    *error = ::GetLastError();
    return false;
  }
  ::CloseHandle(pi.hThread);
  *pid = static_cast<ProcessId>(pi.dwProcessId);
  ChildTable& table = children();
  std::lock_guard<std::mutex> guard(table.lock);
  try {
    table.handles[*pid] = pi.hProcess;
  } catch (const std::bad_alloc&) {
    // The child runs; only its exit code is lost.
    ::CloseHandle(pi.hProcess);
  }
  return true;
}

}  // namespace

bool process_start(const ProcessRequest& request, ProcessId* pid, unsigned long* error) {
  DWORD code = ERROR_SUCCESS;
  bool ok = false;
  try {
    ok = start(request, pid, &code);
  } catch (const std::bad_alloc&) {
    code = ERROR_NOT_ENOUGH_MEMORY;
  }
  *error = ok ? 0 : code;
  return ok;
}

bool process_wait(ProcessId pid, int* exit_code) {
  HANDLE process = nullptr;
  {
    ChildTable& table = children();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.handles.find(pid);
    if (it == table.handles.end()) return false;
    process = it->second;
    table.handles.erase(it);
  }
  DWORD code = 0;
  const bool ok = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  if (ok) *exit_code = static_cast<int>(code);
  return ok;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  try {
    for (const wchar_t* p = block; *p != L'\0';) {
      const std::wstring_view entry(p);
      std::string utf8;
      // An entry that is not valid UTF-16 has no UTF-8 form; it is left out rather than
      // handed on altered.
      if (to_utf8(entry, &utf8)) out.push_back(std::move(utf8));
      p += entry.size() + 1;
    }
  } catch (const std::bad_alloc&) {
    ::FreeEnvironmentStringsW(block);
    throw;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::string process_start_failure_text(const std::string&, unsigned long error) {
  char text[64];
  std::snprintf(text, sizeof text, kMsgStartFailedWindows, error);
  return text;
}

std::vector<std::string> process_client_command(const std::string&, const std::string& client_path) {
  // Windows loads the client itself; there is no runner.
  return {client_path};
}

}  // namespace kex

namespace kex {

bool process_env_name_equal(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

}  // namespace kex
