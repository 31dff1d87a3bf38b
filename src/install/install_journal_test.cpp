#include "install/install_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "install/install_test_fixture.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::read_text;
using test::snapshot;
using test::TempDir;
using test::Tree;
using test::write_text;

class JournalRecoverTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path(); }
  std::string tx() const { return dir_.sub(".native-update"); }
  std::string journal() const { return dir_.sub(".native-update/journal.json"); }
  void write_journal(const std::string& text) { write_text(journal(), text); }
  void backup(const std::string& rel, const std::string& data) { write_text(dir_.sub(".native-update/backup/" + rel), data); }
  bool recover() { return journal_recover(root().c_str(), tx().c_str()); }
  TempDir dir_;
};

TEST_F(JournalRecoverTest, NothingPendingIsSuccess) {
  write_text(dir_.sub("Client.exe"), "c");
  EXPECT_TRUE(recover());
  EXPECT_TRUE(journal_recover(root().c_str(), dir_.sub("nowhere").c_str()));
  write_journal(R"({"changes":[]})");
  EXPECT_TRUE(recover());
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_EQ(snapshot(root()), (Tree{{"Client.exe", "c"}}));
}

TEST_F(JournalRecoverTest, RestoresBackupsAndRemovesNewFilesLastChangeFirst) {
  write_text(dir_.sub("Client.exe"), "new client");
  write_text(dir_.sub("Data/new.bin"), "new");
  write_text(dir_.sub("twice.dat"), "switched");
  backup("Client.exe", "old client");
  backup("twice.dat", "original");
  // "twice.dat" is listed twice: undoing from the last change backwards removes it and
  // then copies its backup back; the other order would lose it. "Data/gone/x.bin" was
  // never switched in and its directory does not exist.
  write_journal(R"({"changes":[)"
                R"({"path":"Client.exe","existed":true,"size":10},)"
                R"({"path":"twice.dat","existed":true,"size":8},)"
                R"({"path":"Data/new.bin","existed":false},)"
                R"({"path":"Data/gone/x.bin","existed":false},)"
                R"({"path":"twice.dat","existed":false}]})");
  ASSERT_TRUE(recover());
  EXPECT_EQ(snapshot(root()), (Tree{{"Client.exe", "old client"}, {"twice.dat", "original"}}));
  EXPECT_FALSE(std::filesystem::exists(journal()));
  // Backups are copied, not moved: a recovery interrupted here could run again.
  EXPECT_EQ(read_text(dir_.sub(".native-update/backup/Client.exe")), "old client");
}

// Every row is preceded by a valid change that would delete Client.exe: a recovery that
// touched anything before validating the whole journal would lose it.
// A crash while the originals were being moved into the backup folder: some moved, some
// did not, nothing new was switched in yet.
TEST_F(JournalRecoverTest, BackingUpPhasePutsBackWhatMovedAndTouchesNothingElse) {
  backup("Client.exe", "old client");        // moved
  write_text(dir_.sub("bin/x.dll"), "old x");  // not moved yet
  backup("Data/a.bin", "changed by the player since the journal");  // moved, another size
  write_text(dir_.sub("new.dll"), "the player's own");  // where a new file was planned
  write_journal(R"({"phase":"backing-up","changes":[)"
                R"({"path":"Client.exe","existed":true,"size":10},)"
                R"({"path":"bin/x.dll","existed":true,"size":5},)"
                R"({"path":"Data/a.bin","existed":true,"size":3},)"
                R"({"path":"new.dll","existed":false}]})");
  ASSERT_TRUE(recover());
  EXPECT_EQ(snapshot(root()), (Tree{{"Client.exe", "old client"},
                                    {"Data/a.bin", "changed by the player since the journal"},
                                    {"bin/x.dll", "old x"},
                                    {"new.dll", "the player's own"}}));
  EXPECT_FALSE(std::filesystem::exists(journal()));

  // A phase this program does not know is not guessed at.
  write_text(dir_.sub("Client.exe"), "new client");
  backup("Client.exe", "old client");
  write_journal(R"({"phase":"switching","changes":[{"path":"Client.exe","existed":true,"size":10}]})");
  EXPECT_FALSE(recover());
  EXPECT_EQ(read_text(dir_.sub("Client.exe")), "new client");
  EXPECT_TRUE(std::filesystem::exists(journal()));
}

TEST_F(JournalRecoverTest, InvalidJournalChangesNothing) {
  struct Case {
    const char* name;
    std::string element;
  };
  const Case cases[] = {
      {"backup one byte short", R"({"path":"bin/x.dll","existed":true,"size":6})"},
      {"backup missing", R"({"path":"bin/y.dll","existed":true,"size":1})"},
      {"dot-dot", R"({"path":"../outside","existed":false})"},
      {"drive letter", R"({"path":"C:/Windows/x","existed":false})"},
      {"absolute", R"({"path":"/etc/passwd","existed":false})"},
      {"path not a string", R"({"path":7,"existed":false})"},
      {"existed missing", R"({"path":"bin/x.dll"})"},
      {"existed not a boolean", R"({"path":"bin/x.dll","existed":"false"})"},
      {"size missing", R"({"path":"bin/x.dll","existed":true})"},
      {"size negative", R"({"path":"bin/x.dll","existed":true,"size":-5})"},
      {"size a string", R"({"path":"bin/x.dll","existed":true,"size":"5"})"},
      // Names no install writes: the player's files (the configuration only under its
      // own spelling), the launcher's own files and hidden names.
      {"preserved save", R"({"path":"UserData/save.dat","existed":false})"},
      {"preserved shared tree", R"({"path":"Data/UserData/x.bin","existed":false})"},
      {"preserved descriptor", R"({"path":"release.json","existed":false})"},
      {"configuration in another case", R"({"path":"kex2config.INI","existed":false})"},
      {"launcher program", R"({"path":"KexLauncher","existed":false})"},
      {"launcher settings", R"({"path":"kexlauncher.settings.json","existed":false})"},
      {"launcher cache", R"({"path":".launcher-cache/a.zip","existed":false})"},
      {"folder over a preserved tree", R"({"path":"UserData","kind":"folder"})"},
      {"folder over a preserved shared tree", R"({"path":"Data/UserData","kind":"folder"})"},
      {"folder out of the root", R"({"path":"..","kind":"folder"})"},
  };
  write_text(dir_.sub("Client.exe"), "client");
  write_text(dir_.sub("bin/x.dll"), "current");
  backup("bin/x.dll", "12345");
  for (const char* name : {"UserData/save.dat", "Data/UserData/x.bin", "release.json", "kex2config.INI",
                           "KexLauncher", "kexlauncher.settings.json", ".launcher-cache/a.zip"}) {
    write_text(dir_.sub(name), "kept");
  }
  const Tree before = snapshot(root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = R"({"changes":[{"path":"Client.exe","existed":false},)" + c.element + "]}";
    write_journal(text);
    EXPECT_FALSE(recover());
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_EQ(read_text(journal()), text);
  }
  for (const char* text : {"not json", R"({"changes":{}})", R"({"change":[]})", "[]"}) {
    SCOPED_TRACE(text);
    write_journal(text);
    EXPECT_FALSE(recover());
    EXPECT_EQ(read_text(journal()), text);
  }
}

TEST_F(JournalRecoverTest, JournalSizeLimit) {
  write_text(dir_.sub("new.bin"), "new");
  const std::string doc = R"({"changes":[{"path":"new.bin","existed":false}]})";
  write_journal(doc + std::string(static_cast<size_t>(kJournalMaxBytes) + 1 - doc.size(), ' '));
  EXPECT_FALSE(recover());
  EXPECT_TRUE(std::filesystem::exists(dir_.sub("new.bin")));
  write_journal(doc + std::string(static_cast<size_t>(kJournalMaxBytes) - doc.size(), ' '));
  EXPECT_TRUE(recover());
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("new.bin")));
}

// The files an install writes itself in places no package may: the first-install
// configuration and the install result.
TEST_F(JournalRecoverTest, UndoesTheFilesTheInstallWritesItself) {
  write_text(dir_.sub("Kex2Config.ini"), "template");
  write_text(dir_.sub(".update-result.json"), "new result");
  backup(".update-result.json", "old result");
  write_journal(R"({"changes":[{"path":"Kex2Config.ini","existed":false},)"
                R"({"path":".update-result.json","existed":true,"size":10}]})");
  ASSERT_TRUE(recover());
  EXPECT_EQ(snapshot(root()), (Tree{{".update-result.json", "old result"}}));

  // A first install that ended while its result was being written leaves no part of it.
  write_text(dir_.sub(".update-result.json.pending"), "half a res");
  write_journal(R"({"changes":[{"path":".update-result.json","existed":false}]})");
  ASSERT_TRUE(recover());
  EXPECT_EQ(snapshot(root()), Tree{});
}

// A folder the switch moved in whole goes back into the staging area; one the staging area
// still holds was never moved, and whatever stands at its place in the game directory is
// someone else's; before the backups were complete nothing was moved at all.
TEST_F(JournalRecoverTest, FolderMovedWholeGoesBackOnlyWhenItWasMoved) {
  struct Case {
    const char* name;
    const char* phase;
    Tree game;   // below the root, besides Client.exe
    Tree stage;  // below the staging area
    Tree game_after;
    Tree stage_after;
  };
  const Case cases[] = {
      {"moved", "", {{"Data/new/c.bin", "c"}, {"Data/new/deep/d.bin", "d"}}, {},
       {}, {{"Data/new/c.bin", "c"}, {"Data/new/deep/d.bin", "d"}}},
      {"not moved, a folder of the player's there", "", {{"Data/new/mine.txt", "m"}}, {{"Data/new/c.bin", "c"}},
       {{"Data/new/mine.txt", "m"}}, {{"Data/new/c.bin", "c"}}},
      {"not moved, nothing there", "", {}, {{"Data/new/c.bin", "c"}}, {}, {{"Data/new/c.bin", "c"}}},
      {"still backing up", R"("phase":"backing-up",)", {{"Data/new/mine.txt", "m"}}, {},
       {{"Data/new/mine.txt", "m"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    for (const auto& [rel, data] : c.game) write_text(dir_.sub(rel), data);
    for (const auto& [rel, data] : c.stage) write_text(dir_.sub(".native-update/stage/" + rel), data);
    write_text(dir_.sub("Client.exe"), "new client");
    write_journal(std::string("{") + c.phase + R"("changes":[{"path":"Data/new","kind":"folder"},)" +
                  R"({"path":"Client.exe","existed":false}]})");
    ASSERT_TRUE(recover());
    const bool backing_up = *c.phase != '\0';
    Tree want = c.game_after;
    if (backing_up) want["Client.exe"] = "new client";  // not the install's yet
    EXPECT_EQ(snapshot(root()), want);
    EXPECT_EQ(snapshot(dir_.sub(".native-update/stage")), c.stage_after);
    EXPECT_FALSE(std::filesystem::exists(journal()));
  }
}

// The switch renames files in and cannot turn a folder into a file, so a folder where a
// new file was planned was never switched: it stays, and the rollback completes. (A
// release that turns a folder into a file once left every later install refused.)
TEST_F(JournalRecoverTest, LeavesAFolderWhereANewFileWasPlanned) {
  write_text(dir_.sub("Data/new.bin/inside.dat"), "the player's");
  write_text(dir_.sub("Client.exe"), "new client");
  write_journal(R"({"changes":[{"path":"Client.exe","existed":false},{"path":"Data/new.bin","existed":false}]})");
  ASSERT_TRUE(recover());
  EXPECT_EQ(snapshot(root()), (Tree{{"Data/new.bin/inside.dat", "the player's"}}));
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(JournalRecoverTest, FailedRestoreKeepsTheJournal) {
  // A backup cannot be copied back under a parent that became a file.
  write_text(dir_.sub("bin"), "a file now");
  backup("bin/x.dll", "old x");
  write_journal(R"({"changes":[{"path":"bin/x.dll","existed":true,"size":5}]})");
  EXPECT_FALSE(recover());
  EXPECT_TRUE(std::filesystem::exists(journal()));
  // A link on the way is refused before anything is restored.
  std::filesystem::create_directories(dir_.sub("Data"));
  std::filesystem::create_directory_symlink(dir_.sub("Data"), dir_.sub("Linked"));
  write_text(dir_.sub("Data/x.bin"), "x");
  write_journal(R"({"changes":[{"path":"Linked/x.bin","existed":false}]})");
  EXPECT_FALSE(recover());
  EXPECT_EQ(read_text(dir_.sub("Data/x.bin")), "x");
}

TEST(JournalDocumentTest, MembersInOrderKindOnlyWhenGiven) {
  EXPECT_EQ(journal_document({{"Data/a.bin", "shared", true, 3}, {"Client.exe", "", false, 0}}),
            R"({"changes":[{"path":"Data/a.bin","kind":"shared","existed":true,"size":3},)"
            R"({"path":"Client.exe","existed":false}]})");
  EXPECT_EQ(journal_document({{"Data/new", kJournalFolderKind, false, 0}}),
            R"({"changes":[{"path":"Data/new","kind":"folder"}]})");
}

}  // namespace
}  // namespace kex
