// The launcher's command line, driven through the built program as scripts use it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "support/fault_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kex {
namespace {

const std::string kLauncher = KEX_LAUNCHER_BIN;

// Starts argv with the given descriptors as its standard ones (-1 leaves that one closed)
// and SIGPIPE at its default, whatever this test process inherited.
pid_t start_with_streams(const std::vector<std::string>& argv, const int (&streams)[3]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] < 0) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, streams[fd], fd);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Exit code, or 128 + the signal that ended the process.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
}

TEST(LauncherCli, InformationalOptionsAndOptionErrors) {
  const std::string usage =
      "KexLauncher --headless --root <directory> [--check-only] [--no-self-update] [--self-update-only] "
      "[--no-relaunch] [--print-launcher-version] [--print-launcher-flavor] [--source <url>] "
      "[--stop-after-bytes <n>] [--verify] [--repair] "
      "[--limit-rate <rate>] [--progress=human|machine]\n";
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {{"--print-launcher-version"}, 0, "2.4.2\n", ""},
      {{"--print-launcher-flavor"}, 0, "zu\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"--print-launcher-version", "--nope"}, 0, "2.4.2\n", ""},
      {{"--nope", "--print-launcher-version"}, 64, "", "Unknown or incomplete option: --nope\n"},
      {{"--headless", "--root"}, 64, "", "Unknown or incomplete option: --root\n"},
      {{"--stop-after-bytes"}, 64, "", "Unknown or incomplete option: --stop-after-bytes\n"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv = {kLauncher};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(testing::PrintToString(r.args));
    test::ProgramResult p = test::run_program(argv);
    EXPECT_EQ(p.exit_code, r.code);
    EXPECT_EQ(p.out, r.out);
    EXPECT_EQ(p.err, r.err);
  }
}

TEST(LauncherCli, SourceOutsideHeadlessIsRefusedAfterTheLeftoverCleanUp) {
  test::TempDir t;
  const std::string exe = t.sub("KexLauncher");
  ASSERT_TRUE(fs_copy_file(kLauncher.c_str(), exe.c_str()));
  test::write_text(exe + ".old", "previous launcher");
  test::write_text(exe + ".new", "half-written download");
  test::ProgramResult p = test::run_program({exe, "--root", t.path(), "--source", "https://127.0.0.1:1"});
  EXPECT_EQ(p.exit_code, 64);
  EXPECT_EQ(p.err, "--source is headless-test-only\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(fs_file_size((exe + ".old").c_str()), -1);
  EXPECT_EQ(fs_file_size((exe + ".new").c_str()), -1);
}

// "KexLauncher --headless ... | head -1": the reader is gone after a line (here before the
// first one). The run must end with its own exit code, not be killed by SIGPIPE.
TEST(LauncherCli, OutputPipeWithoutReaderKeepsTheExitCode) {
  test::TempDir t;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  const int err = ::open(t.sub("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(err, 0);
  const pid_t pid = start_with_streams(
      {kLauncher, "--headless", "--check-only", "--root", t.path(), "--source", "https://127.0.0.1:1"},
      {-1, out[1], err});
  ::close(out[1]);
  ::close(err);
  // The channel is unreachable: exit code 1 after "FAILED" and the message.
  EXPECT_EQ(wait_for(pid), 1);
  EXPECT_EQ(test::read_text(t.sub("err")), "");
}

// A parent that closed the standard descriptors must not see the launcher's own files and
// connections take their numbers: checked while the launcher waits on its first request.
TEST(LauncherCli, ClosedStandardDescriptorsAreKeptOnTheNullDevice) {
  test::TempDir t;
  test::FaultServer server;
  server.set_route("/simple/latest.json", test::FaultRoute{.body = "{}", .headDelay = std::chrono::minutes(5)});
  const int err = ::open(t.sub("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(err, 0);
  const pid_t pid = start_with_streams(
      {kLauncher, "--headless", "--check-only", "--root", t.path(), "--source", server.url("")}, {-1, -1, err});
  ::close(err);
  // Waits for the request, not for a time: a slow machine only takes longer.
  for (int i = 0; i < 6000 && server.requests("/simple/latest.json") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  const std::string in = link_target(fd_dir + "0");
  const std::string out = link_target(fd_dir + "1");
  const std::string err_target = link_target(fd_dir + "2");
  ::kill(pid, SIGKILL);
  wait_for(pid);
  ASSERT_EQ(server.requests("/simple/latest.json"), 1);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err_target, t.sub("err"));
}

}  // namespace
}  // namespace kex
