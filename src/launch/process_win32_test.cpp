// Process start on Windows, with a helper program that writes down how it was started.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "launch/process.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::TempDir;
using test::read_text;
using testing::ElementsAreArray;

namespace stdfs = std::filesystem;

std::wstring wide(const std::string& s) {
  const std::u8string u(s.begin(), s.end());
  return stdfs::path(u).wstring();
}

std::string narrow(const std::wstring& w) {
  const std::u8string u = stdfs::path(w).u8string();
  return std::string(u.begin(), u.end());
}

std::string own_directory() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  return narrow(path.substr(0, path.find_last_of(L'\\')));
}

const std::string& helper_path() {
  static const std::string path = own_directory() + "\\process_record_helper.exe";
  return path;
}

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string get_variable(const char* name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(wide(name).c_str(), buf, 32768);
  return n > 0 && n < 32768 ? narrow(std::wstring(buf, n)) : "<unset>";
}

void set_variable(const char* name, const std::string& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), value == "<unset>" ? nullptr : wide(value).c_str());
}

// Sets a variable of the test process for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name), old_(get_variable(name)) {
    set_variable(name, value);
  }
  ~ScopedVariable() { set_variable(name_, old_); }

 private:
  const char* name_;
  std::string old_;
};

class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::string& dir) : old_(stdfs::current_path()) {
    stdfs::current_path(stdfs::path(std::u8string(dir.begin(), dir.end())));
  }
  ~ScopedCurrentDirectory() { stdfs::current_path(old_); }

 private:
  stdfs::path old_;
};

struct Record {
  std::vector<std::string> system_args;
  std::vector<std::string> runtime_args;
  std::string cwd;
  std::vector<std::string> env;
  bool complete = false;
};

Record parse_record(const std::string& text) {
  Record r;
  std::vector<std::string>* list = nullptr;
  bool want_cwd = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) break;
    std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    if (want_cwd) {
      r.cwd = item;
      want_cwd = false;
    } else if (item == "system") {
      list = &r.system_args;
    } else if (item == "runtime") {
      list = &r.runtime_args;
    } else if (item == "cwd") {
      want_cwd = true;
      list = nullptr;
    } else if (item == "env") {
      list = &r.env;
    } else if (item == "end") {
      r.complete = true;
      break;
    } else if (list) {
      list->push_back(item);
    }
  }
  return r;
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Starts the request, waits for the child and reads its record.
Record run(const ProcessRequest& request, const std::string& record_path, int* exit_code) {
  ProcessId pid = 0;
  unsigned long error = 0;
  EXPECT_TRUE(process_start(request, &pid, &error)) << "error " << error;
  if (error != 0) return {};
  EXPECT_TRUE(process_wait(pid, exit_code));
  return parse_record(read_text(record_path));
}

TEST(ProcessStartTest, ChildGetsItsArgumentsDirectoryAndEnvironmentExactly) {
  TempDir t;
  const std::string work = t.sub("work dir \xc3\xbc");  // "work dir ü"
  ASSERT_TRUE(stdfs::create_directory(wide(work)));
  const std::string record = t.sub("record.bin");

  // Each argument is a way the quoting can go wrong.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "\"",
      "ends in a backslash\\",
      "ends in two\\\\",
      "C:\\dir with space\\",
      "back\\\\\"slashes before a quote",
      "\\\\server\\share",
      "a\\b\\c",
      "tab\there",
      "\xe6\xb8\xb8\xe6\x88\x8f \xc3\xbc",  // "游戏 ü"
      "--no-self-update",
  };
  ProcessRequest request;
  request.argv.push_back(helper_path());
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.working_dir = work;
  // Out of order on purpose; the block must reach the child sorted, whatever the case.
  const std::vector<std::string> given = {
      "zeta=last",
      "KEX_TEST_RECORD=" + record,
      "Alpha=first",
      "KEX_TEST_EXIT=37",
      "beta=\xe5\x80\xbc with = sign",  // "值"
      "EMPTY=",
  };
  request.environment = given;
  // Set in the test process only: the child must not see it.
  ScopedVariable parent_only("KEX_TEST_PARENT_ONLY", "leak");

  int code = -1;
  const Record r = run(request, record, &code);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(37, code);

  std::vector<std::string> expected_args = {helper_path()};
  expected_args.insert(expected_args.end(), args.begin(), args.end());
  EXPECT_THAT(r.system_args, ElementsAreArray(expected_args));
  EXPECT_THAT(r.runtime_args, ElementsAreArray(expected_args));
  EXPECT_EQ(work, r.cwd);

  // Every given entry arrives as given; sorted without regard to case.
  std::vector<std::string> ours;
  std::vector<std::string> extra;
  for (const std::string& e : r.env) {
    const bool given_name = std::any_of(given.begin(), given.end(), [&](const std::string& g) { return name_of(g) == name_of(e); });
    (given_name ? ours : extra).push_back(e);
  }
  std::vector<std::string> sorted = given;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return upper(name_of(a)) < upper(name_of(b)); });
  EXPECT_THAT(ours, ElementsAreArray(sorted));
  // Windows adds nothing to a block it is given. Wine puts back SystemRoot and
  // SystemDrive (and may add variables of its own, named WINE*).
  for (const std::string& e : extra) {
    const std::string name = upper(name_of(e));
    const bool wine_adds = name == "SYSTEMROOT" || name == "SYSTEMDRIVE" || name.rfind("WINE", 0) == 0;
    EXPECT_TRUE(under_wine() && wine_adds) << "not given to the child: " << e;
  }
  // The launcher's own environment stays as it was.
  EXPECT_EQ("<unset>", get_variable("zeta"));
  EXPECT_EQ("<unset>", get_variable("KEX_TEST_EXIT"));
}

TEST(ProcessStartTest, ProgramIsFoundFromTheCallersSideOnly) {
  TempDir t;
  // The launcher may well run from the game directory, which a package fills: a program
  // there must never be picked up by a bare name.
  const std::string game = t.sub("game");
  const std::string child_dir = t.sub("child");
  ASSERT_TRUE(stdfs::create_directory(wide(game)));
  ASSERT_TRUE(stdfs::create_directory(wide(child_dir)));
  const std::string record = t.sub("record.bin");
  const std::string helper_dir = own_directory();
  ASSERT_TRUE(::CopyFileW(wide(helper_path()).c_str(), wide(game + "\\planted.exe").c_str(), FALSE));
  ASSERT_TRUE(::CopyFileW(wide(helper_path()).c_str(), wide(game + "\\process_record_helper.exe").c_str(), FALSE));

  ScopedCurrentDirectory in_game(game);
  // Relative entries name whatever directory a process is in; only the absolute one counts.
  ScopedVariable path("PATH", ".;;game;" + helper_dir);

  struct Case {
    std::string program;
    std::string expected;  // the child's first argument, or "" when the start must fail
  };
  const Case cases[] = {
      {"process_record_helper", helper_path()},
      {"planted", ""},
      {"planted.exe", ""},
      // An explicit relative path is the caller's, taken against the caller's directory.
      {".\\planted.exe", game + "\\planted.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::error_code ec;
    stdfs::remove(wide(record), ec);
    ProcessRequest request;
    request.argv = {c.program, "x"};
    request.working_dir = child_dir;
    request.environment = {"KEX_TEST_RECORD=" + record};
    ProcessId pid = 0;
    unsigned long error = 0;
    const bool started = process_start(request, &pid, &error);
    if (c.expected.empty()) {
      EXPECT_FALSE(started);
      EXPECT_EQ(static_cast<unsigned long>(ERROR_FILE_NOT_FOUND), error);
      continue;
    }
    ASSERT_TRUE(started) << "error " << error;
    int code = -1;
    ASSERT_TRUE(process_wait(pid, &code));
    EXPECT_EQ(0, code);
    const Record r = parse_record(read_text(record));
    ASSERT_TRUE(r.complete);
    EXPECT_THAT(r.system_args, ElementsAreArray(std::vector<std::string>{c.expected, "x"}));
    EXPECT_EQ(child_dir, r.cwd);
  }
}

TEST(ProcessStartTest, FailuresReportTheSystemError) {
  TempDir t;
  const std::string work = t.sub("work");
  ASSERT_TRUE(stdfs::create_directory(wide(work)));
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string working_dir;
    unsigned long error;
  };
  const Case cases[] = {
      {"missing program", {t.sub("missing.exe")}, work, ERROR_FILE_NOT_FOUND},
      {"missing bare name", {"kex-no-such-program"}, work, ERROR_FILE_NOT_FOUND},
      {"empty argument vector", {}, work, ERROR_FILE_NOT_FOUND},
      {"missing working directory", {helper_path()}, t.sub("nowhere"), ERROR_DIRECTORY},
      {"argument not UTF-8", {helper_path(), "bad \xff byte"}, work, ERROR_NO_UNICODE_TRANSLATION},
      {"command line too long", {helper_path(), std::string(9000, 'a')}, work, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessRequest request;
    request.argv = c.argv;
    request.working_dir = c.working_dir;
    request.environment = {"KEX_TEST_RECORD=" + t.sub("record.bin")};
    ProcessId pid = 0;
    unsigned long error = 0;
    EXPECT_FALSE(process_start(request, &pid, &error));
    EXPECT_EQ(c.error, error);
  }
  // None of them started the helper.
  EXPECT_EQ("<missing>", read_text(t.sub("record.bin")));
}

TEST(ProcessStartTest, WaitIsForStartedChildrenOnlyAndOnce) {
  TempDir t;
  ProcessRequest request;
  request.argv = {helper_path()};
  request.environment = {"KEX_TEST_EXIT=3"};
  request.new_session = true;
  ProcessId pid = 0;
  unsigned long error = 0;
  ASSERT_TRUE(process_start(request, &pid, &error)) << error;
  int code = -1;
  EXPECT_TRUE(process_wait(pid, &code));
  EXPECT_EQ(3, code);
  EXPECT_FALSE(process_wait(pid, &code));
  EXPECT_FALSE(process_wait(static_cast<ProcessId>(::GetCurrentProcessId()), &code));
}

TEST(ProcessEnvironmentTest, ReturnsTheCallersVariablesInUtf8) {
  ScopedVariable v("KEX_TEST_VALUE", "\xe5\x80\xbc \xc3\xbc");
  const std::vector<std::string> env = process_environment();
  EXPECT_EQ(1, std::count(env.begin(), env.end(), "KEX_TEST_VALUE=\xe5\x80\xbc \xc3\xbc"));
  EXPECT_EQ(0, std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.empty(); }));
}

}  // namespace
}  // namespace kex

namespace kex {
namespace {

// The game's variables replace inherited ones of any letter case: Windows keeps one
// variable per name ignoring case, so a leftover "kex_launch_mode" would shadow ours.
TEST(ProcessEnvironmentTest, NamesIgnoreLetterCase) {
  EXPECT_TRUE(process_env_name_equal("kex_launch_mode", "KEX_LAUNCH_MODE"));
  EXPECT_TRUE(process_env_name_equal("Path", "PATH"));
  EXPECT_FALSE(process_env_name_equal("PATH", "PATHEXT"));
}

}  // namespace
}  // namespace kex
