// On Windows two names that differ only in the case of any letter are one file, so the
// path set that keeps a manifest, a state cache or an install from naming a file twice
// must fold them all, not only A-Z.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/path_fold_set.h"

namespace kex {
namespace {

TEST(PathFoldSetWin32, LettersOfEveryScriptFoldAsTheFileSystemFoldsThem) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"Data/a.bin", "DATA/A.BIN", true},
      {"Data/\xc3\x84.bin", "Data/\xc3\xa4.bin", true},             // Ä ä
      {"Map/\xc3\x89t\xc3\xa9.map", "map/\xc3\xa9T\xc3\x89.MAP", true},  // Été éTÉ
      {"Sound/\xce\xa3.ogg", "Sound/\xcf\x83.ogg", true},           // Σ σ
      {"Data/\xd0\x96.bin", "Data/\xd0\xb6.bin", true},             // Ж ж
      {"Data/\xc3\x9f.bin", "Data/SS.bin", false},                  // ß is not "SS" to the file system
      {"Data/\xc3\x84.bin", "Data/A.bin", false},                   // no accent folding
      {"Data/\xe6\x95\xb0.bin", "Data/\xe6\x95\xb1.bin", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths{c.first, c.second};
    auto at = [&](int32_t i) -> const std::string& { return paths[static_cast<size_t>(i)]; };
    PathFoldSet set(2);
    ASSERT_TRUE(set.insert(paths[0], 0, at));
    EXPECT_EQ(c.same ? 0 : -1, set.find(c.second, at)) << c.first << " / " << c.second;
    EXPECT_EQ(!c.same, set.insert(c.second, 1, at)) << c.first << " / " << c.second;
  }
}

}  // namespace
}  // namespace kex
