// Installs over an existing release with a fault at every file operation in turn: the
// process ends there (a crash), the operation fails once, or it and every later one fail
// (a disk that went away). Whatever happens, the game directory must end up as the old
// release or the new one, never in between, once the next install's recovery has run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fs/fs_fault.h"
#include "install/full_install.h"
#include "install/install_journal.h"
#include "install/install_messages.h"
#include "install/install_test_fixture.h"
#include "install/leftover_removal.h"
#include "json/json_doc.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::first_difference;
using test::install;
using test::Release;
using test::snapshot;
using test::TempDir;
using test::Tree;

const Release kOld{{{{"Data/a.bin", "old a"}, {"Data/sub/b.bin", "old b"}}, {{"Map/m.dat", "old map"}}},
                   {{"Client.exe", "old client"}, {"bin/x.dll", "old x"}}};
// Changed, unchanged, emptied and new files, one of them in a new directory.
const Release kNew{{{{"Data/a.bin", "new a, longer"}, {"Data/sub/b.bin", "old b"}, {"Data/new/c.bin", "new c"}},
                    {{"Map/m.dat", "new map"}}},
                   {{"Client.exe", "new client"}, {"bin/x.dll", ""}, {"new.dll", "new dll"}}};
// Into an empty game directory: whole folders move, nested and side by side, between
// files of the root.
const Release kFirst{{{{"Data/a.bin", "first a"}, {"Data/sub/b.bin", "first b"}, {"Data/sub/deep/c.bin", "c"}},
                      {{"Map/m.dat", "first map"}, {"Sound/s.ogg", ""}}},
                     {{"Client.exe", "first client"}, {"bin/x.dll", "x"}, {"bin/y.dll", "y"}, {"new.dll", "dll"}}};

struct CrashCase {
  const char* name;
  const Release* old;  // null: an empty game directory
  const Release* next;
};

// What a failing file operation may make the install report, short of the rollback
// itself failing.
const std::set<std::string> kStepMessages = {
    kMsgCannotCreateGameDir, kMsgDirectoryBusy,     kMsgCannotCreateStaging, kMsgStagingWriteFailed,
    kMsgBackupFailed,        kMsgJournalWriteFailed, kMsgSwitchFailed,        kMsgResultWriteFailed,
    kMsgCommitFailed,        kMsgFirstInstallConfigFailed,
};

// Ends the child at once with a status that tells how the install went.
[[noreturn]] void child_exit(bool ok) { _exit(ok ? 0 : 1); }

class InstallCrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    // The loops number the file operations; with one extracting thread the N-th one is
    // the same in every run.
    install_set_extraction_threads(1);
    new_packages_ = test::write_packages(dir_.sub("pkgs"), "new", *GetParam().next);
    if (GetParam().old) {
      old_packages_ = test::write_packages(dir_.sub("pkgs"), "old", *GetParam().old);
      ASSERT_TRUE(install(pristine(), old_packages_, "1.0.0", "r1").ok);
    } else {
      std::filesystem::create_directories(pristine());
    }
    old_tree_ = snapshot(pristine());
    reset();
    ASSERT_TRUE(install(root(), new_packages_, "2.0.0", "r2").ok);
    new_tree_ = snapshot(root());
    ASSERT_NE(old_tree_, new_tree_);
  }

  void TearDown() override { install_set_extraction_threads(0); }

  std::string pristine() const { return dir_.sub("pristine"); }
  std::string root() const { return dir_.sub("game"); }
  std::string tx_dir() const { return dir_.sub("game/.native-update"); }
  std::string journal() const { return dir_.sub("game/.native-update/journal.json"); }

  // The game directory as the old release left it, lock file included.
  void reset() {
    // The removal of the last install's leftovers may still run on its worker.
    leftovers_wait();
    std::filesystem::remove_all(root());
    std::filesystem::copy(pristine(), root(), std::filesystem::copy_options::recursive);
  }

  test::InstallOutcome install_new() { return install(root(), new_packages_, "2.0.0", "r2"); }

  // A journal left by a crash lists every package entry in order, then the configuration
  // of a first install and the install result, each with "existed" and "size" as the old
  // release had them; files under a folder the old release did not have are one change
  // of that folder, in the place of its first file.
  void expect_journal_matches_old_release(uint64_t n) {
    const std::string text = test::read_text(journal());
    JsonPtr doc = json_parse(text.data(), text.size());
    const cJSON* changes = json_member(doc.get(), "changes");
    ASSERT_TRUE(cJSON_IsArray(changes)) << n;
    auto old_has_folder = [&](const std::string& folder) {
      const auto at = old_tree_.lower_bound(folder + "/");
      return at != old_tree_.end() && at->first.compare(0, folder.size() + 1, folder + "/") == 0;
    };
    std::vector<std::pair<std::string, bool>> want_order;  // path, whether a folder
    std::set<std::string> folders;
    auto want = [&](const std::string& path) {
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (old_has_folder(folder)) continue;
        if (folders.insert(folder).second) want_order.emplace_back(folder, true);
        return;
      }
      want_order.emplace_back(path, false);
    };
    for (const auto& files : GetParam().next->shared) {
      for (const auto& f : files) want(f.first);
    }
    for (const auto& f : GetParam().next->platform) want(f.first);
    if (old_tree_.count("Kex2Config.ini") == 0) want("Kex2Config.ini");
    want(".update-result.json");
    ASSERT_EQ(cJSON_GetArraySize(changes), static_cast<int>(want_order.size())) << n;
    for (int i = 0; i < cJSON_GetArraySize(changes); ++i) {
      const cJSON* c = cJSON_GetArrayItem(changes, i);
      const std::string path = json_string(c, "path");
      const auto& [want_path, folder] = want_order[static_cast<size_t>(i)];
      EXPECT_EQ(path, want_path) << n;
      if (folder) {
        EXPECT_STREQ(json_string(c, "kind"), kJournalFolderKind) << n << " " << path;
        EXPECT_EQ(json_member(c, "existed"), nullptr) << n << " " << path;
        continue;
      }
      EXPECT_EQ(json_member(c, "kind"), nullptr);
      const auto old = old_tree_.find(path);
      EXPECT_EQ(cJSON_IsTrue(json_member(c, "existed")), old != old_tree_.end()) << n << " " << path;
      if (old != old_tree_.end()) {
        EXPECT_EQ(json_whole_number(json_member(c, "size")), static_cast<int64_t>(old->second.size())) << n;
      }
    }
  }

  bool crash_install_at(uint64_t n) {
    return test::crash_install_at(n, [this] { return install_new().ok; });
  }

  TempDir dir_;
  std::vector<std::string> old_packages_;
  std::vector<std::string> new_packages_;
  Tree old_tree_;
  Tree new_tree_;
};

TEST_P(InstallCrashTest, EveryCrashPointRecoversToTheOldRelease) {
  uint64_t crashes = 0;
  uint64_t with_journal = 0;
  uint64_t mixed = 0;
  for (uint64_t n = 1;; ++n) {
    reset();
    if (!crash_install_at(n)) {
      EXPECT_EQ(snapshot(root()), new_tree_);
      break;
    }
    ++crashes;
    const bool pending = std::filesystem::exists(journal());
    if (pending) {
      ++with_journal;
      expect_journal_matches_old_release(n);
      if (snapshot(root()) != old_tree_) ++mixed;
    }

    // The next install: its recovery runs before anything is staged, so the tree seen at
    // the first staged file is what the recovery left.
    struct Probe {
      std::string root;
      Tree tree;
      bool seen = false;
    } probe{root(), {}, false};
    auto on_progress = [](int32_t, int32_t, const char*, void* ctx) {
      auto* p = static_cast<Probe*>(ctx);
      if (!p->seen) {
        p->tree = snapshot(p->root);
        p->seen = true;
      }
    };
    auto next = install(root(), new_packages_, "2.0.0", "r2", on_progress, &probe);
    ASSERT_TRUE(next.ok) << "crash at " << n << ": " << next.message;
    ASSERT_TRUE(probe.seen);
    if (pending) {
      EXPECT_EQ(probe.tree, old_tree_) << "crash at " << n << ": " << first_difference(probe.tree, old_tree_);
    } else {
      EXPECT_TRUE(probe.tree == old_tree_ || probe.tree == new_tree_)
          << "crash at " << n << ": " << first_difference(probe.tree, old_tree_);
    }
    EXPECT_EQ(snapshot(root()), new_tree_) << "crash at " << n;
  }
  std::printf("crash points: %llu, with a journal: %llu, partly switched: %llu\n",
              static_cast<unsigned long long>(crashes), static_cast<unsigned long long>(with_journal),
              static_cast<unsigned long long>(mixed));
  EXPECT_GT(mixed, 0u) << "no crash landed in the middle of the switch";
}

TEST_P(InstallCrashTest, EveryFailedOperationLeavesTheOldReleaseOrTheNewOne) {
  for (FsFaultMode mode : {FsFaultMode::kFailOnce, FsFaultMode::kFailFrom}) {
    const bool persistent = mode == FsFaultMode::kFailFrom;
    uint64_t failures = 0;
    for (uint64_t n = 1;; ++n) {
      reset();
      fs_fault_arm(mode, n);
      const auto out = install_new();
      const bool fired = fs_fault_fired();
      fs_fault_disarm();
      const std::string where = std::string(persistent ? "failing from " : "failing once at ") + std::to_string(n);
      if (!fired) {
        EXPECT_TRUE(out.ok) << out.message;
        EXPECT_EQ(snapshot(root()), new_tree_);
        break;
      }
      ++failures;
      if (out.ok) {
        // Only the clean-up after the commit may fail without failing the install.
        EXPECT_EQ(snapshot(root()), new_tree_) << where;
        continue;
      }
      if (out.message == kMsgRollbackIncomplete) {
        // Only a persistent fault can also break the rollback; the journal then stays
        // for the next recovery, which puts the old release back.
        EXPECT_TRUE(persistent) << where;
        ASSERT_TRUE(std::filesystem::exists(journal())) << where;
        ASSERT_TRUE(journal_recover(root().c_str(), tx_dir().c_str())) << where;
      } else {
        EXPECT_FALSE(std::filesystem::exists(journal())) << where << ": " << out.message;
        EXPECT_TRUE(kStepMessages.count(out.message)) << where << ": " << out.message;
      }
      const Tree now = snapshot(root());
      EXPECT_EQ(now, old_tree_) << where << " (" << out.message << "): " << first_difference(now, old_tree_);
    }
    std::printf("%s: %llu failing operations\n", persistent ? "fail from" : "fail once",
                static_cast<unsigned long long>(failures));
  }
}

// A crash in the middle of the switch, then crashes at every point of the recovery
// itself: backups are copied, never moved, so recovery can always run again.
TEST_P(InstallCrashTest, RecoveryCanBeInterruptedAndRunAgain) {
  // Find a crash point that leaves a partly switched client.
  uint64_t mid = 0;
  for (uint64_t n = 1; mid == 0; ++n) {
    reset();
    ASSERT_TRUE(crash_install_at(n)) << "no partly switched state found";
    if (std::filesystem::exists(journal()) && snapshot(root()) != old_tree_) mid = n;
  }
  uint64_t recovery_crashes = 0;
  for (uint64_t m = 1;; ++m) {
    reset();
    ASSERT_TRUE(crash_install_at(mid));
    pid_t pid = fork();
    if (pid == 0) {
      fs_fault_arm(FsFaultMode::kExit, m);
      child_exit(journal_recover(root().c_str(), tx_dir().c_str()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const bool crashed = WEXITSTATUS(status) == kFsFaultExitStatus;
    if (!crashed) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ASSERT_TRUE(journal_recover(root().c_str(), tx_dir().c_str())) << "recovery crash at " << m;
    const Tree now = snapshot(root());
    EXPECT_EQ(now, old_tree_) << "recovery crash at " << m << ": " << first_difference(now, old_tree_);
    EXPECT_FALSE(std::filesystem::exists(journal()));
    if (!crashed) break;
    ++recovery_crashes;
  }
  std::printf("recovery crash points: %llu\n", static_cast<unsigned long long>(recovery_crashes));
  EXPECT_GT(recovery_crashes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Releases, InstallCrashTest,
                         ::testing::Values(CrashCase{"Update", &kOld, &kNew}, CrashCase{"FirstInstall", nullptr, &kFirst}),
                         [](const ::testing::TestParamInfo<CrashCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kex
