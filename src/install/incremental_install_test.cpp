#include "install/incremental_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fs/fs.h"
#include "fs/fs_fault.h"
#include "install/install_messages.h"
#include "install/install_test_fixture.h"
#include "install/net_config.h"
#include "json/json_doc.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::Files;
using test::IncrementalInputs;
using test::install;
using test::Release;
using test::SharedRelease;
using test::snapshot;
using test::TempDir;
using test::Tree;

// The client as a full install left it; the incremental release below updates it.
const Release kOld{{{{"Data/a.bin", "old a"}, {"Data/sub/b.bin", "old b"}, {"Data/gone.bin", "going"}},
                    {{"Map/m.dat", "old map"}}},
                   {{"Client.exe", "old client"}, {"bin/x.dll", "old x"}}};

// Two changed files (one in a new folder), a new empty one, two unchanged ones, one
// deletion and one deletion of a file that is already gone.
const SharedRelease kNew{
    {{"Data/a.bin", "new a, longer"},
     {"Data/sub/b.bin", "old b"},
     {"Data/new/c.bin", "new c"},
     {"Map/m.dat", "old map"},
     {"Sound/empty.ogg", ""}},
    {"Data/a.bin", "Data/new/c.bin", "Sound/empty.ogg"},
    {"Data/gone.bin", "Data/never.bin"},
    {{"Client.exe", "new client"}, {"bin/x.dll", ""}, {"new.dll", "new dll"}},
};

const std::string kTemplate = net_config_template(NetConfig{"play.test", "https://auth.test"});

class IncrementalInstallTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.sub("game"); }
  std::string stage() const { return dir_.sub("stage"); }

  void install_old() {
    ASSERT_TRUE(install(root(), test::write_packages(dir_.sub("pkgs"), "old", kOld), "1.0.0", "r1").ok);
  }

  std::unique_ptr<IncrementalInputs> inputs(const SharedRelease& release, const std::string& name = "new") {
    auto in = std::make_unique<IncrementalInputs>(release, dir_.sub("pkgs/" + name + ".zip"), stage());
    in->stage();
    return in;
  }

  TempDir dir_;
  std::string missing_;
};

TEST_F(IncrementalInstallTest, UpdatesAnInstalledReleaseByteExact) {
  install_old();
  test::write_text(root() + "/UserData/save.dat", "save");
  test::write_text(root() + "/Data/UserData/mine.bin", "mine");
  // The player lost the configuration: the install brings the template back.
  std::filesystem::remove(root() + "/Kex2Config.ini");
  auto in = inputs(kNew);

  auto out = install(in->request(root()));
  ASSERT_TRUE(out.ok) << out.message;

  Tree want = {
      {"Data/a.bin", "new a, longer"},
      {"Data/sub/b.bin", "old b"},
      {"Data/new/c.bin", "new c"},
      {"Map/m.dat", "old map"},
      {"Sound/empty.ogg", ""},
      {"Client.exe", "new client"},
      {"bin/x.dll", ""},
      {"new.dll", "new dll"},
      {"Kex2Config.ini", kTemplate},
      {"UserData/save.dat", "save"},
      {"Data/UserData/mine.bin", "mine"},
      {".update-result.json", R"({"state":"installed","version":"2.0.0","revision":"r2"})"},
  };
  const std::string cache = test::truthful_state_cache(root(), in->records(), in->program());
  ASSERT_FALSE(cache.empty());
  want[".simple-files-state.json"] = cache;
  EXPECT_EQ(snapshot(root()), want) << test::first_difference(snapshot(root()), want);
  EXPECT_FALSE(std::filesystem::exists(root() + "/.native-update"));
  // The changed files were moved in, not copied.
  EXPECT_TRUE(snapshot(stage()).empty());
}

TEST_F(IncrementalInstallTest, WithoutChangesOnlyProgramFilesSwitchAndTheCacheIsRewritten) {
  install_old();
  test::write_text(root() + "/.simple-files-state.json", "stale, not even JSON");
  SharedRelease same{{{"Data/a.bin", "old a"}, {"Data/sub/b.bin", "old b"}, {"Map/m.dat", "old map"}},
                     {},
                     {},
                     {{"Client.exe", "new client"}}};
  auto in = inputs(same);
  Tree want = snapshot(root());

  auto out = install(in->request(root()));
  ASSERT_TRUE(out.ok) << out.message;
  want["Client.exe"] = "new client";
  want[".update-result.json"] = R"({"state":"installed","version":"2.0.0","revision":"r2"})";
  want[".simple-files-state.json"] = test::truthful_state_cache(root(), in->records(), in->program());
  EXPECT_EQ(snapshot(root()), want) << test::first_difference(snapshot(root()), want);
}

// Staging reports every program file; the switch goes on counting changed files and
// deletions, every 25 and at the total. A deletion of a file that is already gone counts
// in the total but is never switched, so the count stops one short of it here.
TEST_F(IncrementalInstallTest, ProgressCountsStagedProgramFilesThenSwitchedSharedFiles) {
  SharedRelease release;
  release.platform = {{"Client.exe", "c"}, {"a.dll", "a"}, {"b.dll", "b"}};
  for (int i = 0; i < 60; ++i) {
    const std::string path = "Data/p/" + std::to_string(i);
    release.shared.emplace_back(path, "file " + std::to_string(i));
    release.changed.push_back(path);
  }
  release.deletions = {"Data/old.bin", "Data/already-gone.bin"};
  test::write_text(root() + "/Data/old.bin", "old");
  auto in = inputs(release);

  std::vector<std::tuple<int32_t, int32_t, std::string>> reports;
  auto request = in->request(root());
  request.progress = [](int32_t done, int32_t total, const char* path, void* ctx) {
    static_cast<decltype(reports)*>(ctx)->emplace_back(done, total, path);
  };
  request.progress_context = &reports;
  auto out = install(request);
  ASSERT_TRUE(out.ok) << out.message;
  const decltype(reports) want = {
      {1, 65, "Client.exe"}, {2, 65, "a.dll"}, {3, 65, "b.dll"}, {25, 65, "Data/p/21"}, {50, 65, "Data/p/46"}};
  EXPECT_EQ(reports, want);
  EXPECT_FALSE(std::filesystem::exists(root() + "/Data/old.bin"));
}

// Each row breaks one input of an otherwise good update. The install refuses with the
// row's message before anything in the game directory or the staging directory changes.
TEST_F(IncrementalInstallTest, RefusesInputsThatDoNotFitTogetherWithoutWritingAnything) {
  install_old();
  test::write_text(root() + "/Data/UserData/save.dat", "save");
  const Tree before = snapshot(root());

  struct Case {
    const char* name;
    std::function<void(SharedRelease&)> edit_release;
    std::function<void(IncrementalInstallRequest&)> edit_request;
    std::function<void(const std::string& stage)> after_staging;
    std::string expected;
  };
  auto add_changed = [](const char* path) { return [path](SharedRelease& r) { r.changed.push_back(path); }; };
  auto add_deletion = [](const char* path) { return [path](SharedRelease& r) { r.deletions.push_back(path); }; };
  auto add_shared = [](const char* path) { return [path](SharedRelease& r) { r.shared.emplace_back(path, "x"); }; };
  auto add_program = [](const char* path) { return [path](SharedRelease& r) { r.platform.emplace_back(path, "x"); }; };
  static std::vector<SharedFileRecord> records;
  const Case cases[] = {
      // What the caller passes.
      {"empty version", nullptr, [](auto& r) { r.version = ""; }, nullptr, kMsgInstallPathUnsafe},
      {"version of 32 bytes", nullptr, [](auto& r) { r.version = "12345678901234567890123456789012"; }, nullptr,
       kMsgInstallPathUnsafe},
      {"no shared files", nullptr, [](auto& r) { r.shared_file_count = 0; }, nullptr, kMsgInstallPathUnsafe},
      {"too many shared files", nullptr, [](auto& r) { r.shared_file_count = kMaxReleaseSharedFiles + 1; }, nullptr,
       kMsgInstallPathUnsafe},
      {"negative changed count", nullptr, [](auto& r) { r.changed_count = -1; }, nullptr, kMsgInstallPathUnsafe},
      {"negative deletion count", nullptr, [](auto& r) { r.deletion_count = -1; }, nullptr, kMsgInstallPathUnsafe},
      {"no staging directory", nullptr, [](auto& r) { r.shared_stage_dir = ""; }, nullptr, kMsgInstallPathUnsafe},
      {"no root", nullptr, [](auto& r) { r.game_root = ""; }, nullptr, kMsgInstallPathUnsafe},
      {"digest in capitals",
       nullptr,
       [](auto& r) {
         records.assign(r.shared_files, r.shared_files + r.shared_file_count);
         records[1].sha256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
         r.shared_files = records.data();
       },
       nullptr, kMsgInstallPathUnsafe},
      {"release lists a file twice", add_shared("data/SUB/b.bin"), nullptr, nullptr, kMsgInstallPathUnsafe},
      {"release lists a preserved file", add_shared("Data/UserData/x.bin"), nullptr, nullptr,
       kMsgInstallPathUnsafe},
      {"release lists a program file", add_shared("bin/y.dll"), nullptr, nullptr, kMsgInstallPathUnsafe},
      // The platform package.
      {"missing package", nullptr, [this](auto& r) { r.platform_package = PartedFile{missing_ = dir_.sub("gone.zip"), {FilePart{missing_, 100}}}; },
       nullptr, "无法打开安装包 gone.zip (No such file)"},
      {"no client program", [](SharedRelease& r) { r.platform.erase(r.platform.begin()); }, nullptr, nullptr,
       kMsgNoClientExe},
      {"shared file in the package", add_program("Data/x.bin"), nullptr, nullptr, kMsgBadPackageEntry},
      {"launcher program in the package", add_program("KexLauncher"), nullptr, nullptr, kMsgBadPackageEntry},
      {"configuration in the package", add_program("Kex2Config.ini"), nullptr, nullptr, kMsgBadPackageEntry},
      // Changed shared files against the release and the staging directory.
      {"changed file not staged", nullptr, nullptr,
       [](const std::string& s) { std::filesystem::remove(s + "/Data/a.bin"); }, kMsgBadChangedShared},
      {"changed file staged at another size", nullptr, nullptr,
       [](const std::string& s) { test::write_text(s + "/Data/a.bin", "short"); }, kMsgBadChangedShared},
      {"changed file the release does not list", add_changed("Data/extra.bin"), nullptr,
       [](const std::string& s) { test::write_text(s + "/Data/extra.bin", "x"); }, kMsgBadChangedShared},
      {"changed file spelled otherwise than the release",
       [](SharedRelease& r) { r.changed[0] = "data/A.bin"; }, nullptr,
       [](const std::string& s) { test::write_text(s + "/data/A.bin", "new a, longer"); }, kMsgBadChangedShared},
      {"changed file listed twice", add_changed("Data/a.bin"), nullptr, nullptr, kMsgBadChangedShared},
      {"changed program file", add_changed("bin/x.dll"), nullptr, nullptr, kMsgBadChangedShared},
      {"changed preserved file", add_changed("Data/UserData/save.dat"), nullptr, nullptr, kMsgBadChangedShared},
      {"changed unsafe path", add_changed("Data/../Client.exe"), nullptr, nullptr, kMsgBadChangedShared},
      // Deletions.
      {"deletion of an unsafe path", add_deletion("Data/../Client.exe"), nullptr, nullptr, kMsgBadDeletion},
      {"deletion of a preserved file", add_deletion("Data/UserData/save.dat"), nullptr, nullptr, kMsgBadDeletion},
      {"deletion of a program file", add_deletion("bin/x.dll"), nullptr, nullptr, kMsgBadDeletion},
      {"deletion of a changed file", add_deletion("Data/a.bin"), nullptr, nullptr, kMsgDeletionConflict},
      {"deletion of a file the release keeps", add_deletion("Map/m.dat"), nullptr, nullptr, kMsgDeletionConflict},
      {"deletion listed twice", add_deletion("Data/gone.bin"), nullptr, nullptr, kMsgDeletionConflict},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRelease release = kNew;
    if (c.edit_release) c.edit_release(release);
    std::filesystem::remove_all(stage());
    auto in = inputs(release, "case" + std::to_string(n++));
    if (c.after_staging) c.after_staging(stage());
    const Tree staged = snapshot(stage());
    auto request = in->request(root());
    if (c.edit_request) c.edit_request(request);
    auto out = install(request);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.expected);
    EXPECT_EQ(snapshot(root()), before) << test::first_difference(snapshot(root()), before);
    EXPECT_EQ(snapshot(stage()), staged);
    EXPECT_FALSE(std::filesystem::exists(root() + "/.native-update"));
  }
}

// 64 MiB plus each program file with the file it replaces, plus the old copy of every
// changed or deleted shared file: the new shared content is moved, so it needs no room.
TEST_F(IncrementalInstallTest, SpaceCheckBoundary) {
  install_old();
  uint64_t needed = kInstallSpaceReserve;
  for (const auto& [path, data] : kNew.platform) needed += data.size();
  for (const char* replaced : {"Client.exe", "bin/x.dll", "Data/a.bin", "Data/gone.bin"}) {
    needed += static_cast<uint64_t>(fs_file_size((root() + "/" + replaced).c_str()));
  }
  auto in = inputs(kNew);
  const Tree before = snapshot(root());

  fs_fault_set_free_space(needed - 1);
  auto refused = install(in->request(root()));
  fs_fault_clear_free_space();
  EXPECT_EQ(refused.message, kMsgNoDiskSpace);
  EXPECT_EQ(snapshot(root()), before);

  fs_fault_set_free_space(needed);
  auto accepted = install(in->request(root()));
  fs_fault_clear_free_space();
  EXPECT_TRUE(accepted.ok) << accepted.message;
}

// A file of the release that is not on disk after the switch undoes the whole install,
// the file state cache included: whatever cache was there before is back, byte for byte,
// and none is left where there was none.
TEST_F(IncrementalInstallTest, ReleaseFileMissingAfterTheSwitchRollsEverythingBack) {
  for (const bool had_cache : {true, false}) {
    SCOPED_TRACE(had_cache ? "with a cache" : "without a cache");
    std::filesystem::remove_all(root());
    install_old();
    if (had_cache) test::write_text(root() + "/.simple-files-state.json", R"({"schema":4,"files":[]})");
    SharedRelease release = kNew;
    release.shared.emplace_back("Data/lost.bin", "never installed");
    auto in = inputs(release);
    const Tree before = snapshot(root());
    auto out = install(in->request(root()));
    EXPECT_EQ(out.message, kMsgVerifyInstalledFailed);
    EXPECT_EQ(snapshot(root()), before) << test::first_difference(snapshot(root()), before);
    EXPECT_FALSE(std::filesystem::exists(root() + "/.native-update/journal.json"));
  }
}

// The update asks for what is left of its staging directory to go with the install's
// leftovers. Only a commit may take it: after a rollback it holds the files of the new
// folders again, which the next attempt need not fetch.
TEST_F(IncrementalInstallTest, TheStagingDirectoryGoesAsideOnlyWithACommit) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    std::filesystem::remove_all(root());
    std::filesystem::remove_all(stage());
    install_old();
    SharedRelease release = kNew;
    if (!commit) release.shared.emplace_back("Data/lost.bin", "never installed");
    auto in = inputs(release, commit ? "commit" : "rollback");
    IncrementalInstallRequest request = in->request(root());
    request.put_aside_stage_dir = true;
    auto out = install(request);
    EXPECT_EQ(out.ok, commit) << out.message;
    if (commit) {
      EXPECT_FALSE(std::filesystem::exists(stage()));
      // Nothing of it, nor of the transaction, is left in the game directory.
      for (const auto& e : std::filesystem::directory_iterator(root())) {
        EXPECT_EQ(e.path().filename().string().rfind(kTrashDirPrefix, 0), std::string::npos) << e.path();
      }
    } else {
      EXPECT_EQ(snapshot(stage()), (Tree{{"Data/new/c.bin", "new c"}, {"Sound/empty.ogg", ""}}));
    }
  }
}

// A release may turn a file into a folder of the same name or a folder into a file. The
// file in the way is the launcher's own and on the deletion list, so its place is free:
// the switch takes it, and a failure after the switch puts the old shape back.
TEST_F(IncrementalInstallTest, AFileAndAFolderMayTradePlaces) {
  struct Case {
    const char* name;
    SharedRelease release;
    std::function<void(const std::string& root)> prepare;
    std::function<void(Tree&)> expect;  // what the switch makes of the old tree
    std::string message;                // empty when the install succeeds
  };
  const Files kept = {{"Data/sub/b.bin", "old b"}, {"Map/m.dat", "old map"}};
  auto with = [](Files files, Files more) {
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  const Case cases[] = {
      {"a file becomes a folder",
       {with(kept, {{"Data/a.bin/inner.bin", "inner"}}), {"Data/a.bin/inner.bin"}, {"Data/a.bin", "Data/gone.bin"},
        kNew.platform},
       nullptr,
       [](Tree& t) {
         t.erase("Data/a.bin");
         t.erase("Data/gone.bin");
         t["Data/a.bin/inner.bin"] = "inner";
       },
       ""},
      {"a folder becomes a file, empty folders of the player's in it too",
       {{{"Data/a.bin", "old a"}, {"Map/m.dat", "old map"}, {"Data/sub", "now a file"}},
        {"Data/sub"},
        {"Data/sub/b.bin", "Data/gone.bin"},
        kNew.platform},
       [](const std::string& root) { std::filesystem::create_directories(root + "/Data/sub/empty/deeper"); },
       [](Tree& t) {
         t.erase("Data/sub/b.bin");
         t.erase("Data/gone.bin");
         t["Data/sub"] = "now a file";
       },
       ""},
      {"a folder that holds a file of the player's stays in the way",
       {{{"Data/a.bin", "old a"}, {"Map/m.dat", "old map"}, {"Data/sub", "now a file"}},
        {"Data/sub"},
        {"Data/sub/b.bin", "Data/gone.bin"},
        kNew.platform},
       [](const std::string& root) { test::write_text(root + "/Data/sub/mine.bin", "mine"); },
       nullptr,
       "安装目标被同名文件夹或文件占用，请移走后重试: Data/sub"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    install_old();
    if (c.prepare) c.prepare(root());
    const Tree before = snapshot(root());
    if (c.message.empty()) {
      // A release file missing after the switch: everything goes back, old shape included.
      SharedRelease lost = c.release;
      lost.shared.emplace_back("Data/lost.bin", "never installed");
      std::filesystem::remove_all(stage());
      auto in = inputs(lost, "lost" + std::to_string(n));
      auto out = install(in->request(root()));
      EXPECT_EQ(out.message, kMsgVerifyInstalledFailed);
      EXPECT_EQ(snapshot(root()), before) << test::first_difference(snapshot(root()), before);
    }
    std::filesystem::remove_all(stage());
    auto in = inputs(c.release, "case" + std::to_string(n++));
    auto out = install(in->request(root()));
    if (!c.message.empty()) {
      EXPECT_EQ(out.message, c.message);
      EXPECT_EQ(snapshot(root()), before) << test::first_difference(snapshot(root()), before);
      continue;
    }
    ASSERT_TRUE(out.ok) << out.message;
    Tree want = before;
    c.expect(want);
    for (const auto& [path, data] : c.release.platform) want[path] = data;
    want[".update-result.json"] = R"({"state":"installed","version":"2.0.0","revision":"r2"})";
    want[".simple-files-state.json"] = test::truthful_state_cache(root(), in->records(), in->program());
    EXPECT_EQ(snapshot(root()), want) << test::first_difference(snapshot(root()), want);
  }
}

// Where names differ by case, a release that renames a file by letter case alone gets the
// old spelling deleted (the update passes it as obsolete); the cache names the new one.
TEST_F(IncrementalInstallTest, ACaseOnlyRenameLeavesOnlyTheNewSpelling) {
  install_old();
  const SharedRelease release{{{"Data/A.bin", "new a"}, {"Data/sub/b.bin", "old b"}, {"Map/m.dat", "old map"}},
                              {"Data/A.bin"},
                              {"Data/a.bin", "Data/gone.bin"},
                              kNew.platform};
  auto in = inputs(release);
  auto out = install(in->request(root()));
  ASSERT_TRUE(out.ok) << out.message;
  const Tree tree = snapshot(root());
  EXPECT_EQ(tree.count("Data/a.bin"), 0u);
  ASSERT_EQ(tree.count("Data/A.bin"), 1u);
  EXPECT_EQ(tree.at("Data/A.bin"), "new a");
  EXPECT_EQ(tree.at(".simple-files-state.json"), test::truthful_state_cache(root(), in->records(), in->program()));
}

// The cache remembers which program files the platform package installed; a file the next
// package no longer ships is deleted with the switch (and comes back with a rollback). A
// program file of the player's, and whatever the cache names that no package may write,
// stays.
TEST_F(IncrementalInstallTest, ProgramFilesTheNextPackageDropsAreDeleted) {
  install_old();
  const Files shared = {{"Data/a.bin", "old a"}, {"Data/sub/b.bin", "old b"}, {"Map/m.dat", "old map"}};
  const SharedRelease with_plugins{shared, {}, {"Data/gone.bin"},
                                   {{"Client.exe", "client 2"}, {"plug/p.dll", "p"}, {"bin/Case.dll", "c"}}};
  auto first = inputs(with_plugins, "first");
  ASSERT_TRUE(install(first->request(root())).ok);
  test::write_text(root() + "/plug/mine.dll", "mine");
  test::write_text(root() + "/UserData/save.dat", "save");
  // What the cache names beyond the package: a preserved file, the launcher, a shared file.
  const std::string cache_path = root() + "/.simple-files-state.json";
  std::string cache = test::read_text(cache_path);
  const std::string member = R"("program":[)";
  ASSERT_NE(cache.find(member), std::string::npos);
  cache.insert(cache.find(member) + member.size(), R"("UserData/save.dat","KexLauncher","Data/a.bin",)");
  test::write_text(cache_path, cache);
  test::write_text(root() + "/KexLauncher", "launcher");

  const SharedRelease without{shared, {}, {}, {{"Client.exe", "client 3"}, {"bin/case.dll", "c2"}}};
  const Tree before = snapshot(root());
  {
    SharedRelease lost = without;
    lost.shared.emplace_back("Data/lost.bin", "never installed");
    auto in = inputs(lost, "lost");
    EXPECT_EQ(install(in->request(root())).message, kMsgVerifyInstalledFailed);
    EXPECT_EQ(snapshot(root()), before) << test::first_difference(snapshot(root()), before);
  }
  auto in = inputs(without, "without");
  auto out = install(in->request(root(), "3.0.0", "r3"));
  ASSERT_TRUE(out.ok) << out.message;
  Tree want = before;
  want.erase("plug/p.dll");
  want.erase("bin/Case.dll");
  want["bin/case.dll"] = "c2";
  want["Client.exe"] = "client 3";
  want[".update-result.json"] = R"({"state":"installed","version":"3.0.0","revision":"r3"})";
  want[".simple-files-state.json"] = test::truthful_state_cache(root(), in->records(), in->program());
  EXPECT_EQ(snapshot(root()), want) << test::first_difference(snapshot(root()), want);
}

// The update found the unchanged files correct at some time; one written since (same
// size) must not be vouched for with the release's digest. A changed file is the one the
// install moved in, and is remembered as it is on disk.
TEST_F(IncrementalInstallTest, CacheVouchesForAnUnchangedFileOnlyAsItWasChecked) {
  install_old();
  auto in = inputs(kNew);
  std::vector<SharedFileRecord> records = in->records();
  auto mtime_of = [this](const std::string& rel) {
    int64_t t = 0;
    EXPECT_TRUE(fs_file_info((root() + "/" + rel).c_str(), nullptr, &t)) << rel;
    return t;
  };
  std::map<std::string, int64_t> checked;
  for (SharedFileRecord& rec : records) {
    rec.checked = true;
    rec.checked_mtime = checked[rec.path] = std::filesystem::exists(root() + "/" + rec.path) ? mtime_of(rec.path) : 7;
  }
  // Damaged while the update downloads: same size, a later time.
  test::write_text(root() + "/Map/m.dat", "OLD MAP");
  std::filesystem::last_write_time(root() + "/Map/m.dat",
                                   std::filesystem::last_write_time(root() + "/Map/m.dat") + std::chrono::hours(1));
  auto request = in->request(root());
  request.shared_files = records.data();
  auto out = install(request);
  ASSERT_TRUE(out.ok) << out.message;

  const std::string text = test::read_text(root() + "/.simple-files-state.json");
  JsonPtr doc = json_parse(text.data(), text.size());
  std::map<std::string, std::string> remembered;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, json_member(doc.get(), "files")) remembered[json_string(item, "path")] = json_string(item, "mtime");
  const std::map<std::string, std::string> want = {
      {"Data/a.bin", std::to_string(mtime_of("Data/a.bin"))},          // moved in
      {"Data/new/c.bin", std::to_string(mtime_of("Data/new/c.bin"))},  // moved in
      {"Sound/empty.ogg", std::to_string(mtime_of("Sound/empty.ogg"))},
      {"Data/sub/b.bin", std::to_string(checked["Data/sub/b.bin"])},
      {"Map/m.dat", std::to_string(checked["Map/m.dat"])},
  };
  EXPECT_EQ(remembered, want);
  EXPECT_NE(remembered["Map/m.dat"], std::to_string(mtime_of("Map/m.dat")));
}

// Releases that bring folders the game directory does not have, beside a changed file in a
// folder it has. Each row installs once with a release file the update never brought (the
// check after the switch undoes everything) and then as it is. The rollback leaves the old
// tree byte for byte and puts the changed files of the folders that moved in whole back
// into the update's staging directory (files switched one by one are gone from there, as
// ever); the install leaves the new release and nothing in either staging area.
TEST_F(IncrementalInstallTest, NewFoldersSwitchInWholeAndRollBackWhole) {
  struct Case {
    const char* name;
    Files added;     // shared files the release adds, all of them fetched
    Files programs;  // program files beside the client
    std::vector<std::string> back_in_stage;  // after the rollback
  };
  const Case cases[] = {
      {"a tree: nested, side by side, at the top, program files too",
       {{"Data/tree/c.bin", "c"},
        {"Data/tree/deep/d.bin", "d"},
        {"Data/tree/deep/e.bin", ""},
        {"Data/tree/side/f.bin", "f"},
        {"Sound/s.ogg", "s"},
        {"Localization/zh/l.txt", "l"}},
       {{"plugins/p.dll", "p"}, {"plugins/sub/q.dll", "q"}},
       {"Data/tree/c.bin", "Data/tree/deep/d.bin", "Data/tree/deep/e.bin", "Data/tree/side/f.bin", "Sound/s.ogg",
        "Localization/zh/l.txt"}},
      // Where names differ by case this is a folder of its own.
      {"spelt like an existing folder but for letter case", {{"Data/SUB/c.bin", "c"}}, {}, {"Data/SUB/c.bin"}},
      // Two folders or one, depending on the file system: file by file works for both.
      {"one new folder spelt two ways", {{"Data/Twin/a.bin", "a"}, {"Data/TWIN/b.bin", "b"}}, {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    install_old();
    const Tree before = snapshot(root());
    SharedRelease release{{{"Data/a.bin", "new a"}, {"Data/sub/b.bin", "old b"}, {"Map/m.dat", "old map"}},
                          {"Data/a.bin"},
                          {"Data/gone.bin"},
                          {{"Client.exe", "new client"}}};
    for (const auto& [path, data] : c.added) {
      release.shared.emplace_back(path, data);
      release.changed.push_back(path);
    }
    release.platform.insert(release.platform.end(), c.programs.begin(), c.programs.end());

    SharedRelease lost = release;
    lost.shared.emplace_back("Data/lost.bin", "never fetched");
    std::filesystem::remove_all(stage());
    auto undone = inputs(lost, "lost" + std::to_string(n));
    EXPECT_EQ(install(undone->request(root())).message, kMsgVerifyInstalledFailed);
    EXPECT_EQ(snapshot(root()), before) << test::first_difference(snapshot(root()), before);
    Tree returned;
    for (const std::string& path : c.back_in_stage) {
      for (const auto& [added, data] : c.added) {
        if (added == path) returned[path] = data;
      }
    }
    EXPECT_EQ(snapshot(stage()), returned) << test::first_difference(snapshot(stage()), returned);

    std::filesystem::remove_all(stage());
    auto in = inputs(release, "case" + std::to_string(n++));
    auto out = install(in->request(root()));
    ASSERT_TRUE(out.ok) << out.message;
    Tree want = before;
    want.erase("Data/gone.bin");
    want["Data/a.bin"] = "new a";
    for (const auto& [path, data] : c.added) want[path] = data;
    for (const auto& [path, data] : release.platform) want[path] = data;
    want[".update-result.json"] = R"({"state":"installed","version":"2.0.0","revision":"r2"})";
    want[".simple-files-state.json"] = test::truthful_state_cache(root(), in->records(), in->program());
    EXPECT_EQ(snapshot(root()), want) << test::first_difference(snapshot(root()), want);
    EXPECT_TRUE(snapshot(stage()).empty());
    EXPECT_FALSE(std::filesystem::exists(root() + "/.native-update"));
  }
}

// A new folder's place that holds something, and a client started while the program files
// are staged: the install refuses before its journal, and the game directory and the
// update's staging directory are as they were (files already gathered for a folder move
// go back).
TEST_F(IncrementalInstallTest, NewFolderRefusedLeavesGameAndStagingAsTheyWere) {
  auto place = [](const char* format, const char* where) {
    char text[256];
    std::snprintf(text, sizeof text, format, where);
    return std::string(text);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> prepare;
    bool start_client_while_staging;
    std::string expected;
  };
  const std::string elsewhere = dir_.sub("elsewhere");
  std::filesystem::create_directories(elsewhere);
  const Case cases[] = {
      {"a link where the folder goes",
       [&](const std::string& root) { std::filesystem::create_directory_symlink(elsewhere, root + "/Data/tree"); },
       false, place(kMsgLinkInGameDirFormat, "Data/tree")},
      {"a file of the player's where the folder goes",
       [](const std::string& root) { test::write_text(root + "/Data/tree", "mine"); }, false,
       place(kMsgTargetBlockedFormat, "Data/tree")},
      {"the client starts while the program files are staged",
       [](const std::string& root) { test::install_sleeper(root + "/Client.exe"); }, true, kMsgGameRunning},
  };
  const SharedRelease release{{{"Data/a.bin", "new a"},
                               {"Data/sub/b.bin", "old b"},
                               {"Map/m.dat", "old map"},
                               {"Data/tree/c.bin", "c"},
                               {"Data/tree/deep/d.bin", "d"},
                               {"Sound/s.ogg", "s"}},
                              {"Data/a.bin", "Data/tree/c.bin", "Data/tree/deep/d.bin", "Sound/s.ogg"},
                              {"Data/gone.bin"},
                              {{"Client.exe", "new client"}, {"plugins/p.dll", "p"}}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    install_old();
    c.prepare(root());
    const Tree before = snapshot(root());
    std::filesystem::remove_all(stage());
    auto in = inputs(release, "case" + std::to_string(n++));
    const Tree staged = snapshot(stage());
    std::unique_ptr<test::RunningProgram> client;
    std::function<void()> start = [&] {
      if (!client) client = std::make_unique<test::RunningProgram>(root() + "/Client.exe", std::vector<std::string>{"Client.exe", "600"});
    };
    auto request = in->request(root());
    if (c.start_client_while_staging) {
      request.progress = [](int32_t done, int32_t, const char*, void* ctx) {
        if (done == 2) (*static_cast<std::function<void()>*>(ctx))();
      };
      request.progress_context = &start;
    }
    auto out = install(request);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.expected);
    EXPECT_EQ(snapshot(root()), before) << test::first_difference(snapshot(root()), before);
    EXPECT_EQ(snapshot(stage()), staged) << test::first_difference(snapshot(stage()), staged);
    EXPECT_FALSE(std::filesystem::exists(root() + "/.native-update/journal.json"));
  }
}

}  // namespace
}  // namespace kex
