// The launcher's swap of programs killed at each file operation in turn: the launcher's
// name must hold a program after every one of them, and the next start must find either
// the old program or the new one there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "channel/launcher_platform.h"
#include "channel/self_update_leftovers.h"
#include "fs/fs.h"
#include "fs/fs_fault.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

std::string contents(const std::string& path) {
  std::string s;
  return fs_read_file(path.c_str(), 1 << 20, &s) ? s : "<missing>";
}

TEST(LauncherSwapCrash, TheNameHoldsAProgramWhereverTheSwapIsKilled) {
  test::TempDir t;
  const std::string exe = t.sub("KexLauncher");
  const std::string old_program(5000, 'o'), new_program(6000, 'n');
  bool killed = true;
  for (uint64_t n = 1; killed && n < 50; ++n) {
    SCOPED_TRACE("killed at operation " + std::to_string(n));
    fs_remove_file((exe + ".old").c_str());
    test::write_text(exe, old_program);
    test::write_text(exe + ".new", new_program);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      fs_fault_arm(FsFaultMode::kExit, n);
      const LauncherSwap result = launcher_swap_in(exe, exe + ".new", exe + ".old");
      _exit(result == LauncherSwap::kDone ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    killed = WEXITSTATUS(status) == kFsFaultExitStatus;
    if (!killed) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    const std::string at_name = contents(exe);
    EXPECT_TRUE(at_name == old_program || at_name == new_program) << "no program at the launcher's name";
    if (at_name == new_program) {
      EXPECT_EQ(contents(exe + ".old"), old_program);
    }

    // The next start, of the program at the name, needs no repair and clears the rest.
    EXPECT_FALSE(selfupdate_interrupted_swap_repair(exe.c_str()));
    selfupdate_leftovers_cleanup(exe.c_str());
    EXPECT_EQ(contents(exe), at_name);
    EXPECT_EQ(fs_kind((exe + ".new").c_str()), FsKind::kMissing);
    EXPECT_EQ(fs_kind((exe + ".old").c_str()), FsKind::kMissing);
  }
  EXPECT_FALSE(killed) << "the swap never ran to its end";
}

}  // namespace
}  // namespace kex
