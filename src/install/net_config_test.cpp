#include "install/net_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kex {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

constexpr char kHost[] = "play.test";
const NetConfig kConfig{kHost, "https://auth.test"};

TEST(NetConfigTest, TemplateIsSevenCrLfLines) {
  EXPECT_EQ(net_config_template(kConfig),
            "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n\r\n"
            "[Zuhaven]\r\nAuthBase=https://auth.test\r\n");
}

TEST(NetConfigTest, MergeText) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // empty: no rewrite
  };
  const std::string block = "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n\r\n";
  const Case cases[] = {
      {"already in line", "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n", ""},
      {"value case of UseConfig kept", "[Network]\r\nusecONFIG=tRUE\r\nIPAddress=play.test\r\nPort=27000\r\n", ""},
      {"other port", "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=1234\r\n[Video]\r\nW=1\r\n",
       "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n[Video]\r\nW=1\r\n"},
      {"host compared exactly", "[Network]\r\nUseConfig=True\r\nIPAddress=PLAY.test\r\nPort=27000\r\n",
       "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n"},
      {"longer host line", "[Network]\r\nUseConfig=True\r\nIPAddress=play.test2\r\nPort=27000\r\n",
       "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n"},
      {"missing port before next section",
       "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\n[Video]\r\nW=1\r\n",
       "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n[Video]\r\nW=1\r\n"},
      {"LF endings kept, added lines CR LF", "[Network]\nUseConfig=False\nIPAddress=x\nPort=27000\n[A]\n",
       "[Network]\nUseConfig=True\nIPAddress=play.test\nPort=27000\n[A]\n"},
      {"last line without ending, port missing", "[Network]\r\nUseConfig=True\r\nIPAddress=play.test",
       "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n"},
      {"section ends the text, everything missing", "[Video]\r\nW=1\r\n[network]\r\n",
       "[Video]\r\nW=1\r\n[network]\r\n\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n"},
      // The first section gets what it lacks. A key the file has in an earlier section
      // (Port) counts for a later one; a key only added there (UseConfig) does not.
      {"keys of an earlier Network section count for later ones",
       "[Network]\r\nPort=1\r\n[A]\r\n[Network]\r\nIPAddress=elsewhere\r\n",
       "[Network]\r\nPort=27000\r\nUseConfig=True\r\nIPAddress=play.test\r\n[A]\r\n"
       "[Network]\r\nIPAddress=play.test\r\n\r\nUseConfig=True\r\n"},
      {"no Network section", "[Video]\r\nW=1\r\n", block + "[Video]\r\nW=1\r\n"},
      // Lines before the first header are in no section; a block in front would adopt them.
      {"no Network section, keys before any header", "Port=1234\r\n[Video]\r\nW=1\r\n",
       "Port=1234\r\n[Video]\r\nW=1\r\n" + block},
      {"no Network section, no header at all, no final ending", "Port=1234", "Port=1234\r\n" + block},
      // Lines above the first header that a Network section leaves alone do not keep the
      // block from the top.
      {"no Network section, a comment and another key before any header", "; mine\r\nTimeout=30\r\n[Video]\r\n",
       block + "; mine\r\nTimeout=30\r\n[Video]\r\n"},
      {"no Network section, a key already in line before any header", "port=27000\r\n[Video]\r\n",
       block + "port=27000\r\n[Video]\r\n"},
      {"header with trailing blank is another section", "[Network] \r\nPort=1\r\n", block + "[Network] \r\nPort=1\r\n"},
      {"keys outside the section untouched",
       "[Other]\r\nIPAddress=elsewhere\r\nPort=1\r\n[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n",
       ""},
      // Not a text file: nothing in it is read, not even the text before the NUL.
      {"a NUL anywhere", std::string("[A]\r\n\0[Network]\r\n", 18), ""},
      {"a NUL at the end", std::string("[Network]\r\nPort=1\r\n\0", 21), ""},
      {"empty text", "", block},
      // An LF-ended line before a CR LF one stays a line of its own: rewriting "Port=" must
      // not take the "Timeout" line with it.
      {"mixed endings", "[Network]\nPort=1\nTimeout=30\r\nUseConfig=True\r\nIPAddress=play.test\r\n",
       "[Network]\nPort=27000\nTimeout=30\r\nUseConfig=True\r\nIPAddress=play.test\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const bool rewrite = net_config_merge_text(c.in, kHost, &out);
    EXPECT_EQ(rewrite, !c.out.empty());
    if (rewrite) {
      EXPECT_EQ(out, c.out);
      // The merge runs at every launch: what it wrote must be left alone the next time.
      std::string again;
      EXPECT_FALSE(net_config_merge_text(out, kHost, &again)) << again;
    }
  }
}

// Many short managed lines, each rewritten to a longer one, grow the text far past its
// own size; every line must still be there.
TEST(NetConfigTest, MergeGrowsPastTheInputSize) {
  std::string in = "[Network]\n";
  std::string want = "[Network]\n";
  for (int i = 0; i < 2000; ++i) {
    in += "Port=\n";
    want += "Port=27000\n";
  }
  in += "UseConfig=True\nIPAddress=play.test\n";
  want += "UseConfig=True\nIPAddress=play.test\n";
  std::string out;
  ASSERT_TRUE(net_config_merge_text(in, kHost, &out));
  EXPECT_EQ(out, want);
}

class NetConfigFileTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_.sub("Kex2Config.ini"); }
  TempDir dir_;
};

TEST_F(NetConfigFileTest, MissingOrEmptyFileGetsTheTemplate) {
  net_config_merge(dir_.path().c_str(), kConfig);
  EXPECT_EQ(read_text(file()), net_config_template(kConfig));
  write_text(file(), "");
  net_config_merge(dir_.path().c_str(), kConfig);
  EXPECT_EQ(read_text(file()), net_config_template(kConfig));
}

TEST_F(NetConfigFileTest, FileInLineIsNotRewritten) {
  write_text(file(), "[Network]\r\nUseConfig=True\r\nIPAddress=play.test\r\nPort=27000\r\n");
  struct stat before;
  ASSERT_EQ(stat(file().c_str(), &before), 0);
  net_config_merge(dir_.path().c_str(), kConfig);
  struct stat after;
  ASSERT_EQ(stat(file().c_str(), &after), 0);
  // Every write replaces the file by a rename, so the same inode means no write.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Windows editors save as UTF-16: every other byte is NUL. Such a file is the player's
// and stays byte for byte, at every launch.
TEST_F(NetConfigFileTest, Utf16FileIsLeftAlone) {
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("[Network]\r\nUseConfig=True\r\nIPAddress=elsewhere\r\nPort=1\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  write_text(file(), utf16);
  for (int launch = 0; launch < 2; ++launch) {
    net_config_merge(dir_.path().c_str(), kConfig);
    EXPECT_EQ(read_text(file()), utf16);
  }
}

TEST_F(NetConfigFileTest, SizeLimitAndUnusableRoots) {
  const std::string head = "[Network]\r\nPort=1\r\n";
  write_text(file(), head + std::string(static_cast<size_t>(kNetConfigMaxBytes) - head.size(), 'x'));
  net_config_merge(dir_.path().c_str(), kConfig);
  EXPECT_NE(read_text(file()).find("Port=27000"), std::string::npos);

  write_text(file(), head + std::string(static_cast<size_t>(kNetConfigMaxBytes) + 1 - head.size(), 'x'));
  net_config_merge(dir_.path().c_str(), kConfig);
  EXPECT_EQ(read_text(file()).find("Port=27000"), std::string::npos);

  // A root that does not exist is not created; one reached through a link is not used.
  net_config_merge(dir_.sub("missing").c_str(), kConfig);
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("missing")));
  std::filesystem::create_directory(dir_.sub("real"));
  std::filesystem::create_directory_symlink(dir_.sub("real"), dir_.sub("link"));
  net_config_merge(dir_.sub("link").c_str(), kConfig);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.sub("real")));
}

}  // namespace
}  // namespace kex
