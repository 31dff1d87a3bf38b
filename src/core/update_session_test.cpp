/*
 * Tests the session record against real temporary directories: lexical path folding, what
 * session_init fills in, which game roots are refused without touching the record, what
 * session_cleanup empties and keeps, and how the client is discovered. The ClientDiscover fixture
 * writes generated program images with chosen file versions into a temporary tree, then opens a
 * session on a directory inside it so discovery runs as part of session_init.
 */
#include "core/update_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/platform_paths.h"
#include "support/pe_builder.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

// ".." is folded as text: "/games/./kex/../kex2" drops "." and "kex/..", giving "/games/kex2", and
// "/.." cannot climb above the root. A relative input is joined onto the current directory, with
// the "/" case spelled out so the expectation has no doubled separator.
TEST(FullPathName, FoldsLexicallyWithoutResolvingLinks) {
  std::string cwd;
  ASSERT_TRUE(current_directory(&cwd));
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"/games/kex/", "/games/kex"},
      {"/games//kex///", "/games/kex"},
      {"/games/./kex/../kex2", "/games/kex2"},
      {"/..", "/"},
      {"/", "/"},
      {"rel/dir", cwd == "/" ? "/rel/dir" : cwd + "/rel/dir"},
  };
  for (const Row& r : rows) {
    std::string got;
    ASSERT_TRUE(full_path_name(r.in.c_str(), &got)) << r.in;
    EXPECT_EQ(got, r.out) << r.in;
  }
  std::string got;
  EXPECT_FALSE(full_path_name("", &got));
  EXPECT_FALSE(full_path_name("/bad\xC0\xAF", &got));
}

TEST(UpdateSession, InitSetsBaseUrlsAndTheGameRoot) {
  test::TempDir t;
  UpdateSession s;
  session_init(&s, (t.path() + "/").c_str());
  EXPECT_EQ(s.baseUrlCount, 2);
  EXPECT_NE(s.baseUrls[0][0], '\0');
  EXPECT_NE(s.baseUrls[1][0], '\0');
  // The whole record is reset first and only two slots are filled, so the third stays empty.
  EXPECT_EQ(s.baseUrls[2][0], '\0');
  EXPECT_STREQ(s.gameRoot, t.path().c_str());
  EXPECT_EQ(s.clientExeFound, 0);

  // No directory: the current one.
  std::string cwd;
  ASSERT_TRUE(current_directory(&cwd));
  session_init(&s, nullptr);
  EXPECT_STREQ(s.gameRoot, cwd.c_str());
}

// Each refused root is checked against markers set beforehand, which a successful set would clear.
TEST(UpdateSession, RejectedRootsChangeNothing) {
  test::TempDir t;
  UpdateSession s;
  session_init(&s, t.path().c_str());
  s.installedVersion[0] = '7';
  s.downloadEstimate = 99;
  // One byte over the limit: "/" plus GAME_ROOT_MAX_BYTES bytes.
  const std::string too_long = "/" + std::string(GAME_ROOT_MAX_BYTES, 'x');
  for (const std::string& bad : {std::string("/games/\xFF"), too_long, std::string()}) {
    session_set_game_root(&s, bad.c_str());
    EXPECT_STREQ(s.gameRoot, t.path().c_str());
    EXPECT_EQ(s.installedVersion[0], '7');
    EXPECT_EQ(s.downloadEstimate, 99);
  }
  // Exactly 1023 bytes fits.
  std::string fits = "/" + std::string(GAME_ROOT_MAX_BYTES - 2, 'y');
  // The path does not exist, so its plain absolute form is stored; the markers being cleared shows
  // the set went through.
  session_set_game_root(&s, fits.c_str());
  EXPECT_STREQ(s.gameRoot, fits.c_str());
  EXPECT_EQ(s.installedVersion[0], '\0');
  EXPECT_EQ(s.downloadEstimate, 0);
}

// The fields are set by hand without session_init, so only what session_cleanup touches is
// checked.
TEST(UpdateSession, CleanupEmptiesTheChannelButKeepsTheCheckFlags) {
  UpdateSession s;
  s.channel.schema = 3;
  s.channel.sharedPackageCount = 1;
  s.channel.sharedPackages[0].entry.chunks.resize(3);
  s.channel.platformPackage.chunkCount = 2;
  s.channel.notes = {"a", "b", "c"};
  s.channel.hasLauncherPackage = 1;
  s.channel.checkCompleted = 1;
  s.channel.clientReleaseValid = 1;
  session_cleanup(&s);
  EXPECT_EQ(s.channel.schema, 0);
  EXPECT_TRUE(s.channel.sharedPackages[0].entry.chunks.empty());
  EXPECT_EQ(s.channel.platformPackage.chunkCount, 0u);
  EXPECT_TRUE(s.channel.notes.empty());
  EXPECT_EQ(s.channel.hasLauncherPackage, 0);
  EXPECT_EQ(s.channel.checkCompleted, 1);
  EXPECT_EQ(s.channel.clientReleaseValid, 1);
}

class ClientDiscover : public testing::Test {
 protected:
  // Writes a program image whose file version is version at rel_dir/Client.exe under the temporary
  // directory.
  void client(const std::string& rel_dir, std::array<uint16_t, 4> version) {
    test::PeImageOptions image;
    image.file_version = version;
    test::write_pe_image(t_.sub(rel_dir + "/Client.exe"), image);
  }
  // An empty rel opens the temporary directory itself.
  UpdateSession open(const std::string& rel) {
    UpdateSession s;
    session_init(&s, rel.empty() ? t_.path().c_str() : t_.sub(rel).c_str());
    return s;
  }
  test::TempDir t_;
};

TEST_F(ClientDiscover, PicksTheHighestClientOneLevelDown) {
  client("Games/KexOld", {1, 9, 9, 9});
  client("Games/Kex", {2, 0, 0, 1});
  client("Games/Kex2", {2, 0, 0, 1});  // equal: never replaces the earlier candidate
  client("Games/deeper/Nested", {9, 0, 0, 0});  // two levels down: not searched
  ASSERT_EQ(::symlink(t_.sub("Games/deeper/Nested").c_str(), t_.sub("Games/Linked").c_str()), 0);
  UpdateSession s = open("Games");
  EXPECT_EQ(s.clientExeFound, 1);
  EXPECT_STREQ(s.clientExeVersion, "2.0.0.1");
  std::string root = s.gameRoot;
  EXPECT_TRUE(root == t_.sub("Games/Kex") || root == t_.sub("Games/Kex2")) << root;
  // The notice ends with the root the session moved to.
  EXPECT_EQ(std::string(s.locateNotice), "已自动定位到子目录中的客户端: " + root);
}

// A game directory on a linked disk (a linked home, a library elsewhere) is stored as
// where it really is, also when a first install has yet to create it.
TEST_F(ClientDiscover, ARootReachedThroughALinkIsStoredResolved) {
  client("disk/Kex", {1, 2, 3, 4});
  ASSERT_EQ(::symlink(t_.sub("disk").c_str(), t_.sub("home").c_str()), 0);
  // Both the link and the trailing separator are gone from the stored root.
  UpdateSession s = open("home/Kex/");
  EXPECT_STREQ(s.gameRoot, t_.sub("disk/Kex").c_str());
  EXPECT_EQ(s.clientExeFound, 1);
  EXPECT_STREQ(s.clientExeVersion, "1.2.3.4");
  // Only disk/New/Kex is missing; the existing part is resolved and the rest is appended as
  // written.
  s = open("home/New/Kex");
  EXPECT_STREQ(s.gameRoot, t_.sub("disk/New/Kex").c_str());
  EXPECT_EQ(s.clientExeFound, 0);
}

TEST_F(ClientDiscover, AClientInTheChosenDirectoryStopsTheSearch) {
  client("", {1, 0, 0, 0});
  client("Newer", {5, 0, 0, 0});
  UpdateSession s = open("");
  EXPECT_STREQ(s.gameRoot, t_.path().c_str());
  EXPECT_STREQ(s.clientExeVersion, "1.0.0.0");
  EXPECT_EQ(s.locateNotice[0], '\0');
}

TEST_F(ClientDiscover, NoClientAnywhereKeepsTheChosenDirectory) {
  // A directory holding no client at all.
  test::write_text(t_.sub("Empty/Sub/readme.txt"), "no client here");
  // Starts like a program image but is not a valid one, so it is not counted as a client.
  test::write_text(t_.sub("Empty/Broken/Client.exe"), "MZ but not a real program");
  UpdateSession s = open("Empty");
  EXPECT_EQ(s.clientExeFound, 0);
  EXPECT_STREQ(s.gameRoot, t_.sub("Empty").c_str());
  EXPECT_EQ(s.clientExeVersion[0], '\0');
  EXPECT_EQ(s.locateNotice[0], '\0');
}

}  // namespace
}  // namespace kex
