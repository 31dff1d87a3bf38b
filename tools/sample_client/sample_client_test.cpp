/*
 * Tests the generator from the outside. It writes clients into temporary directories and compares
 * them through tree, a map from relative path to content and modification time. One test checks
 * repeatability, shape and the version resource. The other compares release 1 with release 2 file
 * by file, counting what was removed, changed and added.
 */
#include "sample_client/sample_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "install/client_identity.h"
#include "support/temp_dir.h"

namespace kex::sample {
namespace {

using test::TempDir;

// Two files are equal only when both content and time match, so a file whose time moves counts as
// changed.
struct FileFacts {
  std::string content;
  std::filesystem::file_time_type time;
  bool operator==(const FileFacts&) const = default;
};

// Keys use generic_string, with forward slashes, so they match the generator's names on every
// platform. Directories are skipped.
std::map<std::string, FileFacts> tree(const std::string& root) {
  std::map<std::string, FileFacts> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[std::filesystem::relative(e.path(), root).generic_string()] = {test::read_text(e.path().string()),
                                                                        e.last_write_time()};
  }
  return out;
}

int64_t total_size(const std::map<std::string, FileFacts>& files) {
  int64_t n = 0;
  for (const auto& [path, facts] : files) n += static_cast<int64_t>(facts.content.size());
  return n;
}

TEST(SampleClient, SameOptionsGiveTheSameClientOfTheChosenShape) {
  TempDir t;
  SampleOptions o;
  o.totalBytes = 4 * 1024 * 1024;
  o.fileCount = 120;
  o.seed = 7;
  std::string err;
  ASSERT_TRUE(write_sample_client(t.sub("a"), o, &err)) << err;
  ASSERT_TRUE(write_sample_client(t.sub("b"), o, &err)) << err;
  auto a = tree(t.sub("a"));
  EXPECT_TRUE(a == tree(t.sub("b")));
  // 120 files in all, Client.exe included, as fileCount says.
  EXPECT_EQ(120u, a.size());
  // Sizes are floors of shares of the budget, so they lose less than a byte per file, well within
  // the 1% allowed.
  EXPECT_NEAR(static_cast<double>(o.totalBytes), static_cast<double>(total_size(a)), o.totalBytes * 0.01);
  for (const char* tree_prefix : {"Bin/", "Data/", "Map/", "Sound/", "Localization/"}) {
    EXPECT_TRUE(std::any_of(a.begin(), a.end(), [&](const auto& f) { return f.first.rfind(tree_prefix, 0) == 0; }))
        << tree_prefix;
  }
  char version[32] = "";
  ASSERT_TRUE(client_file_version(t.sub("a").c_str(), version, sizeof version));
  // No version option: release 1 gives 1.0.1, and the missing fourth group reads back as 0.
  EXPECT_STREQ("1.0.1.0", version);

  o.seed = 8;
  ASSERT_TRUE(write_sample_client(t.sub("c"), o, &err)) << err;
  EXPECT_FALSE(a == tree(t.sub("c")));
  // c now holds a client, so writing into it again must fail.
  EXPECT_FALSE(write_sample_client(t.sub("c"), o, &err));  // not empty
}

TEST(SampleClient, NextReleaseChangesAFractionOfTheFiles) {
  TempDir t;
  SampleOptions o;
  o.totalBytes = 2 * 1024 * 1024;
  o.fileCount = 200;
  o.changeFraction = 0.1;
  std::string err;
  ASSERT_TRUE(write_sample_client(t.sub("r1"), o, &err)) << err;
  o.release = 2;
  o.version = "1.1.0.5";
  ASSERT_TRUE(write_sample_client(t.sub("r2"), o, &err)) << err;
  auto r1 = tree(t.sub("r1"));
  auto r2 = tree(t.sub("r2"));
  int changed = 0, removed = 0, added = 0;
  for (const auto& [path, facts] : r1) {
    auto it = r2.find(path);
    if (it == r2.end()) {
      ++removed;
    } else if (!(it->second == facts)) {
      ++changed;
    }
  }
  for (const auto& [path, facts] : r2) added += r1.count(path) ? 0 : 1;
  // 10% of 199 files touched (20): a fifth of them removed, the rest changed, and a fifth
  // as many added; Client.exe changes with every release.
  EXPECT_EQ(4, removed);
  EXPECT_EQ(4, added);
  // Besides the 16 changed data files, Client.exe differs in both version and time in every
  // release.
  EXPECT_EQ(16 + 1, changed);
  char version[32] = "";
  ASSERT_TRUE(client_file_version(t.sub("r2").c_str(), version, sizeof version));
  EXPECT_STREQ("1.1.0.5", version);
}

}  // namespace
}  // namespace kex::sample
