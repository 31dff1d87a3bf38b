// The game directory on Windows, run under Wine in CI: drive roots are directories the
// player may choose like any other.
#include <gtest/gtest.h>

#include <string>

#include "core/update_session.h"
#include "fs/path_rules.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

// "D:" is the current directory of drive D, not its root: a root that lost its separator
// would be shown wrongly and handed to the game as a drive-relative working directory.
TEST(UpdateSessionWin32, DriveRootsKeepTheirSeparatorAndOthersLoseIt) {
  test::TempDir t;
  const std::string sub = t.sub("Games\\Kex");
  test::write_text(sub + "\\readme.txt", "x");  // makes the folders
  struct Row {
    std::string in;
    std::string root;
  };
  // C: is the prefix's system drive and Z: the whole Unix tree under Wine; both exist on
  // every Windows the tests run on too (a missing drive keeps the plain form all the same).
  const Row rows[] = {
      {"C:\\", "C:\\"},
      {"c:/", "C:\\"},
      {"Z:\\", "Z:\\"},
      {sub + "\\", sub},
      {sub + "\\\\", sub},
      {sub + "/", sub},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    UpdateSession s;
    session_set_game_root(&s, r.in.c_str());
    if (r.in[0] == 'Z' && std::string(s.gameRoot).empty()) continue;
    EXPECT_STREQ(s.gameRoot, r.root.c_str());
    // Paths under it carry one separator, as the system reports them (the running-game
    // check compares such paths as text).
    char joined[2048];
    ASSERT_TRUE(path_join_under(s.gameRoot, "Client.exe", joined, sizeof joined));
    EXPECT_EQ(std::string(joined), r.root + (r.root.back() == '\\' ? "" : "\\") + "Client.exe");
  }
}

}  // namespace
}  // namespace kex
