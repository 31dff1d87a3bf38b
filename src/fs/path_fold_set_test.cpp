#include "fs/path_fold_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kex {
namespace {

TEST(PathFoldSet, EqualOnlyUnderAsciiCaseFolding) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"Data/a.bin", "data/A.BIN", true},
      {"Data/a.bin", "Data/a.bin", true},
      {"Data/a.bin", "Data/a.bin ", false},
      {"Data/a.bin", "Data/a.bi", false},
      // Only A-Z fold: the bytes of other letters stay apart, as in the file system.
      {"Data/\xc3\x84.bin", "Data/\xc3\xa4.bin", false},
      {"Data/[", "Data/{", false},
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

// A caller that inserts more than it announced must not fill the table (a full table
// would never end a probe) nor lose what it held before.
TEST(PathFoldSet, GrowsPastTheAnnouncedCountAndKeepsEveryPath) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) paths.push_back("Data/f" + std::to_string(i));
  auto at = [&](int32_t i) -> const std::string& { return paths[static_cast<size_t>(i)]; };
  PathFoldSet set(1);
  for (int32_t i = 0; i < 1000; ++i) ASSERT_TRUE(set.insert(paths[static_cast<size_t>(i)], i, at)) << i;
  EXPECT_EQ(1000u, set.size());
  for (int32_t i = 0; i < 1000; ++i) {
    std::string upper = "DATA/F" + std::to_string(i);
    EXPECT_EQ(i, set.find(upper, at)) << upper;
    EXPECT_FALSE(set.insert(upper, 5000, at)) << upper;
  }
  EXPECT_EQ(-1, set.find("Data/f1000", at));
}

}  // namespace
}  // namespace kex
