// Updates an installed release incrementally with a fault at every file operation in
// turn: the process ends there (a crash), the operation fails once, or it and every later
// one fail (a disk that went away). The game directory must end up as the old release
// with its old file state cache or the new release with a cache that tells the truth
// about every file, never in between, and never with a cache that vouches for files that
// are not there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/fs_fault.h"
#include "install/incremental_install.h"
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
using test::SharedRelease;
using test::snapshot;
using test::TempDir;
using test::Tree;

const Release kOld{{{{"Data/a.bin", "old a"}, {"Data/sub/b.bin", "old b"}, {"Data/gone.bin", "going"},
                     {"Data/shape", "a file"}},
                    {{"Map/m.dat", "old map"}, {"Sound/gone.ogg", "going too"}, {"Map/dir/x.dat", "in a folder"}}},
                   {{"Client.exe", "old client"}, {"bin/x.dll", "old x"}, {"plug/p.dll", "plug-in"}}};

// The old release as an incremental install sees it: nothing to fetch, so installing it
// only writes the cache that describes it.
const SharedRelease kOldAsIs{{{"Data/a.bin", "old a"},
                              {"Data/sub/b.bin", "old b"},
                              {"Data/gone.bin", "going"},
                              {"Map/m.dat", "old map"},
                              {"Sound/gone.ogg", "going too"},
                              {"Data/shape", "a file"},
                              {"Map/dir/x.dat", "in a folder"}},
                             {},
                             {},
                             {{"Client.exe", "old client"}, {"bin/x.dll", "old x"}, {"plug/p.dll", "plug-in"}}};

// Changed files (one in a new folder, one emptied), unchanged ones, two deletions and one
// of a file that is already gone; a file that becomes a folder and a folder that becomes a
// file; and a program file the package no longer ships.
const SharedRelease kNew{{{"Data/a.bin", "new a, longer"},
                          {"Data/sub/b.bin", ""},
                          {"Data/new/c.bin", "new c"},
                          {"Map/m.dat", "old map"},
                          {"Data/shape/inner.bin", "now in a folder"},
                          {"Map/dir", "now a file"}},
                         {"Data/a.bin", "Data/sub/b.bin", "Data/new/c.bin", "Data/shape/inner.bin", "Map/dir"},
                         {"Data/gone.bin", "Data/never.bin", "Sound/gone.ogg", "Data/shape", "Map/dir/x.dat"},
                         {{"Client.exe", "new client"}, {"bin/x.dll", ""}, {"new.dll", "new dll"}}};

// A release that brings folder trees: nested and side by side, below an existing folder
// and at the top (no "Sound" before), one spelt like an existing folder but for letter
// case, one of program files; beside a changed file and a deletion that empties its folder.
const Release kTreeOld{{{{"Data/a.bin", "old a"}, {"Data/sub/b.bin", "old b"}}, {{"Map/m.dat", "old map"}}},
                       {{"Client.exe", "old client"}}};
const SharedRelease kTreeOldAsIs{{{"Data/a.bin", "old a"}, {"Data/sub/b.bin", "old b"}, {"Map/m.dat", "old map"}},
                                 {},
                                 {},
                                 kTreeOld.platform};
const SharedRelease kTreeNew{{{"Data/a.bin", "new a"},
                              {"Data/tree/c.bin", "c"},
                              {"Data/sub/b.bin", "old b"},
                              {"Data/tree/deep/d.bin", "d"},
                              {"Data/tree/deep/e.bin", ""},
                              {"Data/sub/new/f.bin", "f"},
                              {"Sound/s.ogg", "s"},
                              {"Sound/more/t.ogg", "t"},
                              {"Data/SUB/g.bin", "g"}},
                             {"Data/a.bin", "Data/tree/c.bin", "Data/tree/deep/d.bin", "Data/tree/deep/e.bin",
                              "Data/sub/new/f.bin", "Sound/s.ogg", "Sound/more/t.ogg", "Data/SUB/g.bin"},
                             {"Map/m.dat"},
                             {{"Client.exe", "new client"}, {"plugins/p.dll", "p"}, {"plugins/sub/q.dll", "q"}}};

struct CrashCase {
  const char* name;
  const Release* old;
  const SharedRelease* old_as_is;  // the old release with nothing to fetch
  const SharedRelease* next;
  std::vector<std::string> deleted;  // the deletions the journal lists, in its order
};

constexpr char kCache[] = ".simple-files-state.json";

// What a failing file operation may make the install report, short of the rollback
// itself failing.
const std::set<std::string> kStepMessages = {
    kMsgCannotCreateGameDir,  kMsgDirectoryBusy,      kMsgCannotCreateStaging,   kMsgStagingWriteFailed,
    kMsgBackupFailed,         kMsgJournalWriteFailed, kMsgPlatformSwitchFailed,  kMsgSharedSwitchFailed,
    kMsgDeleteFailed,         kMsgStateCacheWriteFailed, kMsgResultWriteFailed, kMsgCommitFailed,
};

class IncrementalCrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    const CrashCase& c = GetParam();
    ASSERT_TRUE(install(pristine(), test::write_packages(dir_.sub("pkgs"), "old", *c.old), "1.0.0", "r1").ok);
    test::write_text(pristine() + "/UserData/save.dat", "save");
    old_as_is_ = std::make_unique<test::IncrementalInputs>(*c.old_as_is, dir_.sub("pkgs/old-as-is.zip"), stage());
    ASSERT_TRUE(install(old_as_is_->request(pristine(), "1.0.0", "r1")).ok);
    old_tree_ = snapshot(pristine());
    old_cache_ = old_tree_[kCache];
    old_tree_.erase(kCache);
    ASSERT_FALSE(old_cache_.empty());

    new_ = std::make_unique<test::IncrementalInputs>(*c.next, dir_.sub("pkgs/new.zip"), stage());
    reset();
    auto out = install_new();
    ASSERT_TRUE(out.ok) << out.message;
    new_tree_ = snapshot(root());
    new_tree_.erase(kCache);
    ASSERT_EQ(state(), State::kNewRelease);
  }

  std::string pristine() const { return dir_.sub("pristine"); }
  std::string root() const { return dir_.sub("game"); }
  std::string stage() const { return dir_.sub("stage"); }
  std::string tx_dir() const { return dir_.sub("game/.native-update"); }
  std::string journal() const { return dir_.sub("game/.native-update/journal.json"); }

  // The game directory as the old release left it, and the update's files staged.
  void reset() {
    // The removal of the last install's leftovers may still run on its worker.
    leftovers_wait();
    std::filesystem::remove_all(root());
    std::filesystem::copy(pristine(), root(), std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(stage());
    new_->stage();
  }

  test::InstallOutcome install_new() { return install(new_->request(root())); }

  enum class State { kOldRelease, kNewRelease, kMixed };
  // The old release with its cache as it was (the copy's file times differ from the
  // cached ones, which only costs the next update some hashing), or the new release with
  // a cache that matches every file on disk in size, time and content.
  State state() const {
    Tree files = snapshot(root());
    const std::string cache = files.count(kCache) ? files[kCache] : "<missing>";
    files.erase(kCache);
    if (files == old_tree_ && cache == old_cache_) return State::kOldRelease;
    if (files == new_tree_ && cache == test::truthful_state_cache(root(), new_->records(), new_->program())) return State::kNewRelease;
    return State::kMixed;
  }
  std::string describe() const {
    Tree files = snapshot(root());
    files.erase(kCache);
    return "old: " + first_difference(files, old_tree_) + "; new: " + first_difference(files, new_tree_);
  }

  // A journal left by a crash lists the deletions of files that exist, the program files
  // and the changed shared files, then the cache and the install result, each with its
  // kind and with "existed" and "size" as the old release had them. Deletions come first
  // so that the rollback, last change first, puts them back after the new files are gone.
  // Files under a folder the old release did not have are one change of that folder, in
  // the place of its first file, without "existed".
  void expect_journal_matches_old_release(uint64_t n) {
    const std::string text = test::read_text(journal());
    JsonPtr doc = json_parse(text.data(), text.size());
    const cJSON* changes = json_member(doc.get(), "changes");
    ASSERT_TRUE(cJSON_IsArray(changes)) << n;
    std::vector<std::pair<std::string, std::string>> want;
    for (const std::string& gone : GetParam().deleted) want.emplace_back(gone, "delete");
    auto old_has_folder = [&](const std::string& folder) {
      const auto at = old_tree_.lower_bound(folder + "/");
      return at != old_tree_.end() && at->first.compare(0, folder.size() + 1, folder + "/") == 0;
    };
    std::set<std::string> folders;
    auto add = [&](const std::string& path, const char* kind) {
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (old_has_folder(folder)) continue;
        if (old_tree_.count(folder) != 0) break;  // a file in the way: the release's file goes in on its own
        if (folders.insert(folder).second) want.emplace_back(folder, kJournalFolderKind);
        return;
      }
      want.emplace_back(path, kind);
    };
    for (const auto& f : GetParam().next->platform) add(f.first, "platform");
    for (const auto& p : GetParam().next->changed) add(p, "shared");
    want.emplace_back(kCache, "platform");
    want.emplace_back(".update-result.json", "platform");
    ASSERT_EQ(cJSON_GetArraySize(changes), static_cast<int>(want.size())) << n;
    Tree old_with_cache = old_tree_;
    old_with_cache[kCache] = old_cache_;
    for (int i = 0; i < cJSON_GetArraySize(changes); ++i) {
      const cJSON* c = cJSON_GetArrayItem(changes, i);
      const std::string path = json_string(c, "path");
      EXPECT_EQ(path, want[static_cast<size_t>(i)].first) << n;
      EXPECT_STREQ(json_string(c, "kind"), want[static_cast<size_t>(i)].second.c_str()) << n << " " << path;
      if (want[static_cast<size_t>(i)].second == kJournalFolderKind) {
        EXPECT_EQ(json_member(c, "existed"), nullptr) << n << " " << path;
        continue;
      }
      const auto old = old_with_cache.find(path);
      EXPECT_EQ(cJSON_IsTrue(json_member(c, "existed")), old != old_with_cache.end()) << n << " " << path;
      if (old != old_with_cache.end()) {
        EXPECT_EQ(json_whole_number(json_member(c, "size")), static_cast<int64_t>(old->second.size())) << n;
      }
    }
  }

  // What the update would fetch and delete, judged from the disk as it is now: the files
  // of the new release whose content differs, and the files the cache on disk remembers
  // that the new release no longer has.
  std::unique_ptr<test::IncrementalInputs> plan_from_disk() {
    const SharedRelease& next = *GetParam().next;
    SharedRelease plan = next;
    plan.changed.clear();
    plan.deletions.clear();
    for (const auto& [path, data] : next.shared) {
      if (test::read_text(root() + "/" + path) != data) plan.changed.push_back(path);
    }
    const std::string text = test::read_text(root() + "/" + kCache);
    JsonPtr doc = json_parse(text.data(), text.size());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, json_member(doc.get(), "files")) {
      const std::string path = json_string(item, "path");
      bool kept = false;
      for (const auto& f : next.shared) kept = kept || f.first == path;
      if (!kept) plan.deletions.push_back(path);
    }
    std::filesystem::remove_all(stage());
    auto in = std::make_unique<test::IncrementalInputs>(plan, dir_.sub("pkgs/plan.zip"), stage());
    in->stage();
    return in;
  }

  bool crash_install_at(uint64_t n) {
    return test::crash_install_at(n, [this] { return install_new().ok; });
  }


  TempDir dir_;
  std::unique_ptr<test::IncrementalInputs> old_as_is_;
  std::unique_ptr<test::IncrementalInputs> new_;
  Tree old_tree_;
  std::string old_cache_;
  Tree new_tree_;
};

TEST_P(IncrementalCrashTest, EveryCrashPointRecoversToTheOldReleaseOrEndsWithTheNewOne) {
  uint64_t crashes = 0;
  uint64_t mixed = 0;
  uint64_t new_cache_pending = 0;
  for (uint64_t n = 1;; ++n) {
    reset();
    if (!crash_install_at(n)) {
      EXPECT_EQ(state(), State::kNewRelease) << describe();
      break;
    }
    ++crashes;
    const bool pending = std::filesystem::exists(journal());
    if (pending) {
      expect_journal_matches_old_release(n);
      if (state() != State::kOldRelease) ++mixed;
      if (test::read_text(root() + "/" + kCache) != old_cache_) ++new_cache_pending;
    } else {
      EXPECT_NE(state(), State::kMixed) << "crash at " << n << ": " << describe();
    }

    // The update runs again, planned from what it finds on disk. After an interrupted
    // switch that plan is made against files the recovery changes, so the install only
    // recovers and asks for a new attempt; the attempt after it completes.
    auto next = install(plan_from_disk()->request(root()));
    if (pending) {
      EXPECT_EQ(next.message, kMsgInterruptedInstallRestored) << "crash at " << n;
      EXPECT_EQ(state(), State::kOldRelease) << "crash at " << n << ": " << describe();
      EXPECT_FALSE(std::filesystem::exists(journal()));
      next = install(plan_from_disk()->request(root()));
    }
    ASSERT_TRUE(next.ok) << "crash at " << n << ": " << next.message;
    EXPECT_EQ(state(), State::kNewRelease) << "crash at " << n << ": " << describe();
  }
  std::printf("crash points: %llu, partly switched: %llu, new cache before the commit: %llu\n",
              static_cast<unsigned long long>(crashes), static_cast<unsigned long long>(mixed),
              static_cast<unsigned long long>(new_cache_pending));
  EXPECT_GT(mixed, 0u) << "no crash landed in the middle of the switch";
  EXPECT_GT(new_cache_pending, 0u) << "no crash landed between the cache and the commit";
}

TEST_P(IncrementalCrashTest, EveryFailedOperationLeavesTheOldReleaseOrTheNewOne) {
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
        EXPECT_EQ(state(), State::kNewRelease) << describe();
        break;
      }
      ++failures;
      if (out.ok) {
        // Only the clean-up after the commit may fail without failing the install.
        EXPECT_EQ(state(), State::kNewRelease) << where << ": " << describe();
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
      EXPECT_EQ(state(), State::kOldRelease) << where << " (" << out.message << "): " << describe();
    }
    std::printf("%s: %llu failing operations\n", persistent ? "fail from" : "fail once",
                static_cast<unsigned long long>(failures));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Releases, IncrementalCrashTest,
    ::testing::Values(CrashCase{"Update", &kOld, &kOldAsIs, &kNew,
                                {"Data/gone.bin", "Sound/gone.ogg", "Data/shape", "Map/dir/x.dat", "plug/p.dll"}},
                      CrashCase{"NewFolders", &kTreeOld, &kTreeOldAsIs, &kTreeNew, {"Map/m.dat"}}),
    [](const ::testing::TestParamInfo<CrashCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kex
