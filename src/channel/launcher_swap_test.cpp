// The swap of the launcher's programs and its repair after an interrupted swap, with a
// failure at each file operation in turn. Built into the Linux and the Windows tests.
#include <gtest/gtest.h>

#include <string>

#include "channel/launcher_platform.h"
#include "channel/self_update_leftovers.h"
#include "fs/fs.h"
#include "fs/fs_fault.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

// A program that passes this platform's image checks, told apart by its last byte.
std::string program(char mark) {
  std::string img(8192, '\0');
  if (std::string(launcher_platform_key()) == "win-x64") {
    img[0] = 'M';
    img[1] = 'Z';
    img[60] = static_cast<char>(0x80);
    img.replace(128, 4, std::string("PE\0\0", 4));
  } else {
    img.replace(0, 4, "\x7f" "ELF");
    img[4] = 2;
    img[5] = 1;
    img[6] = 1;
    img[16] = 3;
    img[18] = 62;
  }
  img.back() = mark;
  return img;
}

const std::string kOld = program('o');
const std::string kNew = program('n');

std::string contents(const std::string& path) {
  std::string s;
  return fs_read_file(path.c_str(), 1 << 20, &s) ? s : "<missing>";
}
bool exists(const std::string& path) { return fs_kind(path.c_str()) != FsKind::kMissing; }

class LauncherSwapTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { fs_fault_disarm(); }

  void reset() {
    fs_remove_file(old_file().c_str());
    test::write_text(exe(), kOld);
    test::write_text(new_file(), kNew);
  }
  std::string exe() const { return t_.sub("KexLauncher"); }
  std::string new_file() const { return exe() + ".new"; }
  std::string old_file() const { return exe() + ".old"; }

  test::TempDir t_;
};

// Whatever fails, the outcome says where the programs are: the new one in place with the
// old one kept, or the old one in place and nothing else.
TEST_F(LauncherSwapTest, AFailureAtEachStepLeavesTheOldProgramOrTheWholeSwap) {
  for (FsFaultMode mode : {FsFaultMode::kFailOnce, FsFaultMode::kFailFrom}) {
    bool fired = true;
    for (uint64_t n = 1; fired && n < 50; ++n) {
      SCOPED_TRACE("operation " + std::to_string(n) + (mode == FsFaultMode::kFailOnce ? ", once" : ", from then"));
      reset();
      fs_fault_arm(mode, n);
      const LauncherSwap result = launcher_swap_in(exe(), new_file(), old_file());
      fired = fs_fault_fired();
      fs_fault_disarm();
      if (result == LauncherSwap::kDone) {
        EXPECT_EQ(contents(exe()), kNew);
        EXPECT_EQ(contents(old_file()), kOld);
      } else if (mode == FsFaultMode::kFailOnce) {
        EXPECT_EQ(contents(exe()), kOld);
        EXPECT_FALSE(exists(old_file()));
        EXPECT_FALSE(exists(new_file()));
      } else {
        // Every later operation failed too (a disk that went away), the clean-up and, on
        // Windows, the rename back included. The next start of whatever program is left
        // finds a program at the name, or puts one there.
        if (!exists(exe())) {
          EXPECT_TRUE(selfupdate_interrupted_swap_repair(old_file().c_str()));
        }
        const std::string at_name = contents(exe());
        EXPECT_TRUE(at_name == kOld || at_name == kNew);
      }
      if (mode == FsFaultMode::kFailOnce) {
        EXPECT_EQ(result == LauncherSwap::kDone, !fired || n == 1);  // removing no leftover may fail
      }
      EXPECT_FALSE(exists(exe() + ".pending"));
    }
    EXPECT_FALSE(fired) << "the swap never ran to its end";
  }
}

// What a crash between the two renames of the Windows swap leaves, and what a start of
// the old program under its spare name does with it.
TEST_F(LauncherSwapTest, AStartUnderTheSpareNameFinishesOrUndoesAnInterruptedSwap) {
  struct Row {
    const char* name;
    std::string new_program;  // at ".new"; none when empty
    bool exe_present;
    bool repairs;
    std::string exe_after;
  };
  const std::string damaged = kNew.substr(0, 100);
  const Row rows[] = {
      {"between the renames: finished", kNew, false, true, kNew},
      {"nothing new to put there: undone", "", false, true, kOld},
      {"a damaged new program: undone", damaged, false, true, kOld},
      {"the name holds a program: left alone", kNew, true, false, kNew},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs_remove_file(exe().c_str());
    fs_remove_file(new_file().c_str());
    test::write_text(old_file(), kOld);
    if (!r.new_program.empty()) test::write_text(new_file(), r.new_program);
    if (r.exe_present) test::write_text(exe(), kNew);

    EXPECT_EQ(selfupdate_interrupted_swap_repair(old_file().c_str()), r.repairs);
    EXPECT_EQ(contents(exe()), r.exe_after);
    if (r.repairs) {
      EXPECT_FALSE(exists(new_file()));
      EXPECT_EQ(exists(old_file()), r.exe_after == kNew);
    }
  }
  // The launcher's own name never starts a repair.
  fs_remove_file(exe().c_str());
  EXPECT_FALSE(selfupdate_interrupted_swap_repair(exe().c_str()));
}

}  // namespace
}  // namespace kex
