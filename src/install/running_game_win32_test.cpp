// The running-game check on Windows, with a helper program copied into a game directory as
// its client and started from there.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "install/running_game.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::TempDir;
using test::write_text;

namespace stdfs = std::filesystem;

// Goes through std::u8string so the path decodes the bytes as UTF-8 rather than in the ANSI code
// page.
std::wstring wide(const std::string& s) { return stdfs::path(std::u8string(s.begin(), s.end())).wstring(); }

std::string helper_path() {
  wchar_t buf[MAX_PATH];
  // A null module gives the running test binary's own path; the returned count of characters sizes
  // the string.
  const std::wstring self(buf, ::GetModuleFileNameW(nullptr, buf, MAX_PATH));
  const std::u8string dir = stdfs::path(self).parent_path().u8string();
  // The helper must sit beside the test binary; the result is returned as UTF-8, the form wide()
  // expects.
  return std::string(dir.begin(), dir.end()) + "\\running_game_helper.exe";
}

// ASCII-only: "C:\\Temp\\game" becomes "C:\\TEMP\\GAME", and bytes outside a-z, UTF-8 ones
// included, are kept.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// "C:\\t\\game" becomes "C:/t/game", so the check sees the same root spelled with the other
// separator.
std::string slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// A client started from program, running until stop() (or the end of the scope).
class RunningClient {
 public:
  // The helper gets the ready and hold paths as arguments; this class treats the ready file
  // appearing as the helper being up, and deletes the hold file to let it end.
  RunningClient(const TempDir& t, const std::string& program)
      : ready_(t.sub("ready")), hold_(t.sub("hold")) {
    // The hold file exists before the process starts; stop() deletes it.
    write_text(hold_, "");
    // Each argument is quoted so that paths with spaces stay single arguments.
    std::wstring line = L"\"" + wide(program) + L"\" \"" + wide(ready_) + L"\" \"" + wide(hold_) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to the command line buffer, hence the non-const line.data().
    started_ = ::CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &pi) != FALSE;
    // After a failure process_ stays null, so running() and stop() both give false.
    if (!started_) return;
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    // Not a timing assertion: the helper is given ample time to come up.
    for (int i = 0; i < 3000 && ::GetFileAttributesW(wide(ready_).c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
      // At most 3000 waits of 10 ms; a helper that exits early ends the wait at once.
      if (::WaitForSingleObject(process_, 10) == WAIT_OBJECT_0) break;
    }
    // Readiness alone is not enough: a helper that wrote the file and then quit is not running.
    running_ = ::GetFileAttributesW(wide(ready_).c_str()) != INVALID_FILE_ATTRIBUTES &&
               ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
  }
  // A failed ASSERT leaving the scope still stops the helper, so no stray client affects later
  // checks.
  ~RunningClient() {
    stop();
    if (process_) ::CloseHandle(process_);
  }
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

  bool running() const { return started_ && running_; }

  // Lets the helper end and waits for it.
  bool stop() {
    ::DeleteFileW(wide(hold_).c_str());
    // Starts nonzero, so a code that was never filled in cannot pass as success.
    DWORD code = 1;
    // True only when the helper ended within 60 s with exit code 0; a second call, as from the
    // destructor, waits on an already ended process.
    return process_ && ::WaitForSingleObject(process_, 60000) == WAIT_OBJECT_0 &&
           ::GetExitCodeProcess(process_, &code) && code == 0;
  }

 private:
  std::string ready_;
  std::string hold_;
  bool started_ = false;
  bool running_ = false;
  HANDLE process_ = nullptr;
};

TEST(RunningGameTest, OnlyTheClientOfThisDirectoryCounts) {
  TempDir t;
  const std::string game = t.sub("game");
  const std::string other = t.sub("other");
  const std::string client = game + "\\Client.exe";
  ASSERT_TRUE(stdfs::create_directories(wide(game)));
  ASSERT_TRUE(stdfs::create_directories(wide(other)));
  // FALSE lets the copy overwrite an existing file.
  ASSERT_TRUE(::CopyFileW(wide(helper_path()).c_str(), wide(client).c_str(), FALSE));
  ASSERT_TRUE(::CopyFileW(wide(helper_path()).c_str(), wide(other + "\\Client.exe").c_str(), FALSE));

  // A process named otherwise, and the client of another directory, are no reason to wait.
  RunningClient unrelated(t, helper_path());
  ASSERT_TRUE(unrelated.running());
  EXPECT_TRUE(game_not_running(game.c_str()));
  {
    TempDir t2;
    // t2 keeps this client's ready and hold files apart from those of unrelated.
    RunningClient elsewhere(t2, other + "\\Client.exe");
    ASSERT_TRUE(elsewhere.running());
    EXPECT_TRUE(game_not_running(game.c_str()));
    // The same program counts for its own directory, so the check depends on the directory, not
    // only the name.
    EXPECT_FALSE(game_not_running(other.c_str()));
    EXPECT_TRUE(elsewhere.stop());
  }

  struct Case {
    const char* how_started;
    std::string program;
  };
  // The second case starts the same file through a path spelled in other case, which Windows
  // resolves to the same file.
  const Case cases[] = {
      {"as its own name", client},
      {"under a name differing in case", upper(game) + "\\client.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how_started);
    TempDir signals;
    RunningClient ours(signals, c.program);
    ASSERT_TRUE(ours.running());
    EXPECT_FALSE(game_not_running(game.c_str()));
    // The root passed in other case or with forward slashes must still match.
    EXPECT_FALSE(game_not_running(upper(game).c_str()));
    EXPECT_FALSE(game_not_running(slashes(game).c_str()));
    EXPECT_TRUE(game_not_running(other.c_str()));
    // The parent of game contains the client, but a client only counts for the directory it was
    // started from.
    EXPECT_TRUE(game_not_running(t.path().c_str()));
    ASSERT_TRUE(ours.stop());
    // Once the client has exited, the directory is free again.
    EXPECT_TRUE(game_not_running(game.c_str()));
  }
}

TEST(RunningGameTest, RootThatDoesNotJoinCountsAsRunning) {
  TempDir t;
  EXPECT_TRUE(game_not_running(t.path().c_str()));
  // A null root, or one with the byte 0xFF (never valid UTF-8), cannot be joined and so counts as
  // running.
  EXPECT_FALSE(game_not_running(nullptr));
  EXPECT_FALSE(game_not_running((t.path() + "\\bad \xff name").c_str()));
}

}  // namespace
}  // namespace kex
