#include "fs/path_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/path_joiner.h"
#include "fs/path_root.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

// Shows control and high bytes of a row's path readably in failure messages.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return "\"" + out + "\"";
}

struct FlagRow {
  std::string path;
  bool expected;
};

TEST(PathIsSafe, Table) {
  const std::vector<FlagRow> rows = {
      // Shape of the path.
      {"", false},
      {"/Data/a.map", false},
      {"Data\\a.map", false},
      {"C:/Windows", false},
      {"Client.exe:stream", false},
      {"Data//a.map", false},
      {"Data/", false},
      {"Data/maps/", false},
      {"Data/maps/a.map", true},
      // Names Windows would trim, and the dot segments.
      {"Data/a.map ", false},
      {"Data /a.map", false},
      {"Data/a.map.", false},
      {"Data./a.map", false},
      {".", false},
      {"..", false},
      {"../Client.exe", false},
      {"Data/../../Client.exe", false},
      {"Data/.", false},
      {" lead", true},
      {"a.b.c", true},
      {"Data/.keep", true},
      // Device stems, any case, with or without extensions, at any depth.
      {"con", false},
      {"CON.txt", false},
      {"Nul.txt", false},
      {"prn", false},
      {"Data/sub/aux.tar.gz", false},
      {"nul/a.map", false},
      {"COM0", false},
      {"com1", false},
      {"COM9.log", false},
      {"lpt9.log", false},
      {"LPT1", false},
      {"Data/Com5.txt", false},
      {"COM10", true},
      {"COMX", true},
      {"COM", true},
      {"CON1", true},
      {"CONX.txt", true},
      // Windows also opens a port for the superscript digits one to three.
      {"COM\xC2\xB9", false},
      {"lpt\xC2\xB2.txt", false},
      {"Data/COM\xC2\xB3.log", false},
      {"COM\xC2\xB9\xC2\xB9", true},
      {"COM\xE2\x81\xB4", true},  // superscript four is no port
      {"NULL", true},
      {"xcon", true},
      {".con", true},
      // Bytes Windows does not allow in names.
      {"Data/a<b", false},
      {"Data/a>b", false},
      {"Data/a\"b", false},
      {"Data/a|b", false},
      {"Data/a?b", false},
      {"Data/a*b", false},
      {"Data/a\tb", false},
      {"a\x01" "b", false},
      {"Data/\x1F", false},
      {"\n/a", false},
      {"Data/a\x7F", true},
      {"Data/\xFF", true},
      {"Data/地图/文件.map", true},
      // Length limit.
      {std::string(REL_PATH_MAX_BYTES, 'a'), true},
      {std::string(REL_PATH_MAX_BYTES + 1, 'a'), false},
      {"Data/" + std::string(REL_PATH_MAX_BYTES - 5, 'b'), true},
      {"Data/" + std::string(REL_PATH_MAX_BYTES - 4, 'b'), false},
  };
  for (const FlagRow& row : rows) {
    EXPECT_EQ(path_is_safe(row.path.c_str()), row.expected) << "path " << printable(row.path);
  }
  EXPECT_FALSE(path_is_safe(nullptr));
}

TEST(PathIsReplaceable, Table) {
  const std::vector<FlagRow> rows = {
      {"Data/maps/a.map", true},
      {"Client.exe", true},
      {"Data/.keep", true},
      {"Sub/Kex2Config.ini", true},
      {"Data/Sub/UserData/x", true},
      {"UserData2", true},
      {"Data/UserDataX", true},
      {"release.json.bak", true},
      // The player's own files, in any case, only at the top of the path.
      {"Kex2Config.ini", false},
      {"kex2config.INI", false},
      {"userdata", false},
      {"UserData/x", false},
      {"USERDATA/sub/x.dat", false},
      {"Data/UserData", false},
      {"data/userdata/x", false},
      {"release.json", false},
      {"release.sig", false},
      {"PATCH.JSON", false},
      {"patch.sig", false},
      // The launcher's own hidden names in the root.
      {".update-result.json", false},
      {".launcher-cache/a.zip", false},
      // The launcher's own files beside its executable, any case, with the names the
      // self-update and pending writes give them; only at the top of the path.
      {"KexLauncher", false},
      {"kexlauncher.EXE", false},
      {"KexLauncher.settings.json", false},
      {"KexLauncher.exe.old", false},
      {"KEXLAUNCHER.new", false},
      {"KexLauncher.settings.json.pending", false},
      {"KexLauncher/x.dll", false},
      {"KexLauncherX", true},
      {"KexLauncher.exe.bak", true},
      {"KexLauncher.old.old", true},
      {"bin/KexLauncher.exe", true},
      // A generated short name may be another name of a protected file in the same
      // folder ("KEX2CO~1.INI" for Kex2Config.ini): the long name's first letters, '~',
      // a number, the extension's first three letters, in any case.
      {"KEX2CO~1.INI", false},
      {"kex2co~3.ini", false},
      {"userda~1", false},
      {"USERDA~1/x.dat", false},
      {"RELEAS~1.SIG", false},
      {"RELEAS~2.JSO", false},
      {"PATCH~1.JSO", false},
      {"Data/USERDA~1/x", false},
      {"Data/USERD~12/x", false},  // a longer number leaves fewer letters
      {"KEXLAU~1", false},
      {"KEXLAU~1/x.dll", false},
      {"KEXLAU~1.EXE", false},
      {"KEXLAU~1.JSO", false},  // KexLauncher.settings.json
      {"kexlau~2.old", false},
      {"KEXLAU~1.PEN", false},
      // Names of that shape that alias nothing protected there are ordinary.
      {"Data/ui/btn~1.png", true},
      {"Map/a~1", true},
      {"Sub/KEX2CO~1.INI", true},
      {"Data/KEX2CO~1.INI", true},
      {"Data/sub/USERDA~1/x", true},
      {"KEX2CO~1.TXT", true},
      {"KEX2CO~1", true},
      {"USERDA~1.DAT", true},
      {"KEXLAU~1.DLL", true},
      {"RELEAS~1.JSON", true},
      {"Data/USERDA~12/x", true},  // nine characters before the extension: no short name
      {"KEX2C~1.INI", true},
      {"KEX2CO~0.INI", true},
      {"Data/backup~", true},
      {"Data/a~1b.map", true},
      {"Data/LONGNAME~1.map", true},
      {"Data/a.b~1", true},
      // Unsafe paths are never replaceable.
      {"Data//a.map", false},
      {"Data/con", false},
      {"", false},
  };
  for (const FlagRow& row : rows) {
    EXPECT_EQ(path_is_replaceable(row.path.c_str()), row.expected) << "path " << printable(row.path);
  }
  EXPECT_FALSE(path_is_replaceable(nullptr));
}

TEST(PathIsSharedResource, Table) {
  const std::vector<FlagRow> rows = {
      {"Data/a.map", true},
      {"data/a.map", true},
      {"MAP/x/y.bin", true},
      {"Sound/a.wav", true},
      {"localization/zh.txt", true},
      {"Data/UserData/x", true},
      {"Data", false},
      {"Database/a", false},
      {"Maps/a", false},
      {"Client.exe", false},
      {"Sub/Data/a.map", false},
      {"", false},
  };
  for (const FlagRow& row : rows) {
    EXPECT_EQ(path_is_shared_resource(row.path.c_str()), row.expected) << "path " << printable(row.path);
  }
  EXPECT_FALSE(path_is_shared_resource(nullptr));
}

void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
void make_link(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(PathJoinUnder, LengthLeavesOneSpareByte) {
  test::TempDir dir;
  const std::string root = dir.path();
  const std::string rel = "Data/a.bin";
  // Exactly the joined text and its terminator, plus the spare byte the rule demands.
  const size_t fits = root.size() + rel.size() + 3;
  std::vector<char> out(fits);
  ASSERT_TRUE(path_join_under(root.c_str(), rel.c_str(), out.data(), out.size()));
  EXPECT_EQ(std::string(out.data()), root + "/" + rel);

  const std::string longer = "Data/ab.bin";
  EXPECT_FALSE(path_join_under(root.c_str(), longer.c_str(), out.data(), out.size()));
}

// The file-system root is a game directory like any other: joined under it, a path has
// one separator after the root, as the system writes the path of a file there.
TEST(PathJoinUnder, TheRootKeepsOneSeparator) {
  char out[64];
  ASSERT_TRUE(path_join_under("/", "tmp", out, sizeof out));
  EXPECT_STREQ(out, "/tmp");
  std::string where;
  std::string joined;
  int64_t size = 0;
  PathJoiner joiner("/");
  EXPECT_EQ(joiner.check_file_target("tmp/kex-no-such-file", &joined, &where, &size), PathTarget::kClear);
  EXPECT_EQ(joined, "/tmp/kex-no-such-file");
  ASSERT_TRUE(joiner.join("etc/passwd", &joined));
  EXPECT_EQ(joined, "/etc/passwd");

  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {{"/", "/"}, {"//", "/"}, {"/games/kex//", "/games/kex"}, {"kex/", "kex"}, {"", ""}};
  for (const Row& r : rows) {
    std::string p = r.in;
    path_trim_trailing_separators(&p);
    EXPECT_EQ(p, r.out) << r.in;
  }
}

// A game directory with links at the places that matter:
//   target/            a real directory elsewhere, holding "file"
//   game/Data       -> target           (a linked directory inside the game)
//   game/Client.exe -> target/file      (a linked file)
//   game/dangling   -> nowhere          (a link whose target is missing)
//   game/Real/         a real directory
//   fresh/             a game directory without links, Data not created yet
//   alias           -> game             (a root reached through a link)
//   win\style/         a real directory whose name holds a backslash
class PathJoinUnderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(dir_.sub("target"));
    test::write_text(dir_.sub("target/file"), "x");
    make_dir(dir_.sub("game"));
    make_link(dir_.sub("target"), dir_.sub("game/Data"));
    make_link(dir_.sub("target/file"), dir_.sub("game/Client.exe"));
    make_link(dir_.sub("nowhere"), dir_.sub("game/dangling"));
    make_dir(dir_.sub("game/Real"));
    make_dir(dir_.sub("fresh"));
    make_link(dir_.sub("game"), dir_.sub("alias"));
    make_dir(dir_.sub("win\\style"));
  }

  test::TempDir dir_;
};

TEST_F(PathJoinUnderTree, Table) {
  struct Row {
    std::string root;  // below the temporary directory
    std::string rel;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"game", "NewClient.exe", true},
      {"game", "Real/maps/a.map", true},
      {"game", "Map/a.map", true},
      {"fresh", "Data/maps/a.map", true},
      {"win\\style", "Data/a.map", true},
      // Links above the root are not looked at: a game directory on a linked disk is
      // resolved when it is chosen, and only links inside it matter.
      {"alias", "NewClient.exe", true},
      {"alias", "Real/maps/a.map", true},
      {"alias/Real", "a.map", true},
      // Links anywhere on the way.
      {"game", "Data/maps/a.map", false},
      {"game", "Data", false},
      {"game", "Client.exe", false},
      {"game", "dangling", false},
      // Unsafe relative paths never reach the disk.
      {"fresh", "../game/Client.exe", false},
      {"fresh", "Data//a.map", false},
      {"fresh", "", false},
      // Bad UTF-8 in either half: a stray byte and an overlong '/'.
      {"fresh", "Data/\xFF.map", false},
      {"bad\xC0\xAF" "dir", "Client.exe", false},
      {"alias", "Data/a.map", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("root " + printable(row.root) + ", rel " + printable(row.rel));
    const std::string root = dir_.sub(row.root);
    std::vector<char> out(2048);
    const bool ok = path_join_under(root.c_str(), row.rel.c_str(), out.data(), out.size());
    EXPECT_EQ(ok, row.ok);
    if (ok) {
      EXPECT_EQ(std::string(out.data()), root + "/" + row.rel);
    }
  }
}

// What an install meets at the place of a file, on the same tree; "game/Real" also
// holds a file "Real/file" here.
TEST_F(PathJoinUnderTree, FileTargetTable) {
  test::write_text(dir_.sub("game/Real/file"), "x");
  struct Row {
    std::string root;
    std::string rel;
    PathTarget expected;
    std::string where;
  };
  const std::vector<Row> rows = {
      {"game", "NewClient.exe", PathTarget::kClear, "NewClient.exe"},
      {"game", "Real/file", PathTarget::kClear, "Real/file"},
      {"game", "Real/new/deeper.bin", PathTarget::kClear, "Real/new/deeper.bin"},
      {"alias", "Real/file", PathTarget::kClear, "Real/file"},
      {"game", "Real", PathTarget::kNotFile, "Real"},
      {"game", "Real/file/x.bin", PathTarget::kNotDirectory, "Real/file"},
      {"game", "Data/maps/a.map", PathTarget::kLink, "Data"},
      {"game", "Client.exe", PathTarget::kLink, "Client.exe"},
      {"game", "dangling/x", PathTarget::kLink, "dangling"},
      {"game", "../target/file", PathTarget::kUnsafe, "../target/file"},
      {"game", std::string(REL_PATH_MAX_BYTES + 1, 'a'), PathTarget::kUnsafe, std::string(REL_PATH_MAX_BYTES + 1, 'a')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("root " + printable(row.root) + ", rel " + printable(row.rel));
    std::string where;
    EXPECT_EQ(path_check_file_target(dir_.sub(row.root).c_str(), row.rel.c_str(), &where), row.expected);
    EXPECT_EQ(where, row.where);
  }
  // A joiner per root says the same, also when its directories were asked about by
  // earlier rows (each row twice, in table order).
  std::map<std::string, PathJoiner> joiners;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& row : rows) {
      SCOPED_TRACE("joiner, root " + printable(row.root) + ", rel " + printable(row.rel));
      const std::string root = dir_.sub(row.root);
      PathJoiner& joiner = joiners.try_emplace(row.root, root.c_str()).first->second;
      std::string out, where;
      int64_t size = 7;
      EXPECT_EQ(joiner.check_file_target(row.rel, &out, &where, &size), row.expected);
      EXPECT_EQ(where, row.where);
      if (row.expected == PathTarget::kClear) {
        EXPECT_EQ(out, root + "/" + row.rel);
        EXPECT_EQ(size, row.rel == "Real/file" ? 1 : -1);
      }
    }
  }
  const std::string long_root = "/" + std::string(PATH_MAX_BYTES - 12, 'r');
  EXPECT_EQ(path_check_file_target(long_root.c_str(), "Client.exe", nullptr), PathTarget::kUnsafe);
}

}  // namespace
}  // namespace kex
