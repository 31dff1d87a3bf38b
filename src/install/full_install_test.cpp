/*
 * Tests install_full_package and FullInstall end to end, on packages that test::write_packages
 * builds from a Release (one zip per shared file list, then the platform zip) or that ZipBuilder
 * writes by hand. Each test runs test::install or drives a FullInstall in a temporary directory,
 * then compares a snapshot of the game directory with an expected tree, so every refusal is shown
 * by an unchanged snapshot and often by a missing journal under .native-update. Fault hooks force
 * a free-space figure or count file operations, and progress callbacks either record the order and
 * counts of staged files or change the directory once staging ends.
 */
#include "install/full_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "fs/fs_fault.h"
#include "install/install_journal.h"
#include "install/install_messages.h"
#include "install/install_test_fixture.h"
#include "install/net_config.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kex {
namespace {

using test::Files;
using test::install;
using test::Release;
using test::snapshot;
using test::TempDir;
using test::Tree;
using test::ZipBuilder;

// Three packages: two shared ones (Data files, then Map) and the platform package; kNew keeps the
// same split so that index 2 of its package list is always the platform zip.
const Release kOld{{{{"Data/a.bin", "old a"}, {"Data/sub/b.bin", "old b"}}, {{"Map/m.dat", "old map"}}},
                   {{"Client.exe", "old client"}, {"bin/x.dll", "old x"}}};
// Against kOld this covers each kind of change: a.bin grows, b.bin is unchanged, c.bin lands in a
// folder that does not exist yet, m.dat and Client.exe change, x.dll becomes empty, and new.dll is
// new.
const Release kNew{{{{"Data/a.bin", "new a, longer"}, {"Data/sub/b.bin", "old b"}, {"Data/new/c.bin", "new c"}},
                    {{"Map/m.dat", "new map"}}},
                   {{"Client.exe", "new client"}, {"bin/x.dll", ""}, {"new.dll", "new dll"}}};

// Builds the tree a finished install should leave: every package's files, plus the install result
// and the configuration file. A path listed twice keeps the later content, but the releases here
// never repeat a path.
Tree expected_tree(const Release& r, const std::string& result_json, const std::string& config) {
  Tree t;
  for (const Files& files : r.shared) {
    for (const auto& [p, d] : files) t[p] = d;
  }
  for (const auto& [p, d] : r.platform) t[p] = d;
  t[".update-result.json"] = result_json;
  t["Kex2Config.ini"] = config;
  return t;
}

// Configuration file expected after a first install: the template generated from the test
// NetConfig. A reinstall keeps whatever file the player already has.
const std::string kTemplate = net_config_template(NetConfig{"play.test", "https://auth.test"});

class FullInstallTest : public ::testing::Test {
 protected:
  // Every test installs into this one directory unless it needs a fresh root for each case.
  std::string root() const { return dir_.sub("game"); }
  std::vector<std::string> packages(const Release& r, const std::string& name = "rel") {
    return test::write_packages(dir_.sub("pkgs"), name, r);
  }
  TempDir dir_;
};

// A first install writes the template and the result record and reports 5 files; the reinstall
// keeps the player's file and an unlisted tree, and leaves no transaction directory behind.
TEST_F(FullInstallTest, FirstInstallThenReinstallOverIt) {
  struct Progress {
    std::vector<std::string> paths;
    std::vector<std::pair<int32_t, int32_t>> counts;
  } progress;
  // Runs on the installing thread; ctx is the Progress above, passed as progress_context.
  auto record = [](int32_t done, int32_t total, const char* path, void* ctx) {
    auto* p = static_cast<Progress*>(ctx);
    p->paths.push_back(path);
    p->counts.emplace_back(done, total);
  };

  auto first = install(root(), packages(kOld, "old"), "1.0.0", "r1", record, &progress);
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(snapshot(root()), expected_tree(kOld, R"({"state":"installed","version":"1.0.0","revision":"r1"})",
                                            kTemplate));
  // Order is package order, then entry order inside each package: both shared packages come before
  // the platform one.
  EXPECT_EQ(progress.paths,
            (std::vector<std::string>{"Data/a.bin", "Data/sub/b.bin", "Map/m.dat", "Client.exe", "bin/x.dll"}));
  // Each report carries its 1-based position and the total over all packages, e.g. the third
  // report is (3, 5).
  for (size_t i = 0; i < progress.counts.size(); ++i) {
    EXPECT_EQ(progress.counts[i], std::make_pair(static_cast<int32_t>(i + 1), 5));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("game/.native-update")));
  // The lock file outlives the install as an empty file.
  EXPECT_EQ(test::read_text(dir_.sub("game/.update.lock")), "");

  // The player's configuration survives a reinstall; files no package lists stay.
  test::write_text(dir_.sub("game/Kex2Config.ini"), "[Network]\r\nmine\r\n");
  test::write_text(dir_.sub("game/UserData/save.dat"), "save");
  // A null revision leaves the revision key out of the result record, as the expected JSON below
  // shows.
  auto second = install(root(), packages(kNew, "new"), "1.1.0", nullptr);
  ASSERT_TRUE(second.ok) << second.message;
  Tree want = expected_tree(kNew, R"({"state":"installed","version":"1.1.0"})", "[Network]\r\nmine\r\n");
  want["UserData/save.dat"] = "save";
  EXPECT_EQ(snapshot(root()), want);
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("game/.native-update")));
}

// The packages of an update arrive one by one while the later ones still download: each
// is staged as it comes, and the game directory changes only once every one has passed.
TEST_F(FullInstallTest, PackagesHandedOverOneByOne) {
  const auto old_packages = packages(kOld, "old");
  const auto new_packages = packages(kNew, "new");
  // Two packages with an entry that climbs out of the game root; the shared one climbs out through
  // "Data/", so a legal prefix is no excuse.
  ZipBuilder hostile;
  hostile.file("Client.exe", "c");
  hostile.file("../escape.dll", "x");
  hostile.write(dir_.sub("h/p.zip"));
  ZipBuilder hostile_shared;
  hostile_shared.file("Data/../../escape.bin", "x");
  hostile_shared.write(dir_.sub("h/s.zip"));
  struct Progress {
    std::vector<std::string> paths;
    std::vector<std::pair<int32_t, int32_t>> counts;
  };
  auto record = [](int32_t done, int32_t total, const char* path, void* ctx) {
    auto* p = static_cast<Progress*>(ctx);
    p->paths.push_back(path);
    p->counts.emplace_back(done, total);
  };
  enum class End { kFinish, kDrop, kStopAtFailure };
  struct Case {
    const char* name;
    std::string first;  // the first shared package
    std::string last;   // the platform package handed over last
    End end;
    const char* message;  // nullptr: installs
  };
  // Each package list holds three packages, matching the count of 3 passed to begin: first shared,
  // new_packages[1], then the last one.
  const Case cases[] = {
      {"good packages", new_packages[0], new_packages[2], End::kFinish, nullptr},
      {"hostile last package", new_packages[0], dir_.sub("h/p.zip"), End::kFinish, kMsgBadPackageEntry},
      {"dropped before the last package", new_packages[0], new_packages[2], End::kDrop, nullptr},
      // As the update does: no more downloads once a package has failed.
      {"hostile first package", dir_.sub("h/s.zip"), new_packages[2], End::kStopAtFailure, kMsgBadPackageEntry},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = dir_.sub("case" + std::to_string(n++));
    // Each case starts from its own root with kOld installed, so a refusal can be shown against
    // that state.
    ASSERT_TRUE(install(r, old_packages).ok);
    const Tree before = snapshot(r);

    Progress progress;
    FullInstallRequest request;
    request.game_root = r.c_str();
    request.version = "1.1.0";
    request.progress = record;
    request.progress_context = &progress;
    char err[512] = {};
    bool ok = false;
    {
      // The scope ends with the FullInstall destroyed, which is how the kDrop case abandons
      // staging without calling finish.
      FullInstall install;
      ASSERT_TRUE(install.begin(request, 3, ErrorBuffer{err, sizeof err})) << err;
      install.add(test::whole_package(c.first));
      if (c.end == End::kStopAtFailure) {
        // Polls for up to about 5 seconds (1000 rounds of 5 ms) for the staging thread to reject
        // the first package, then finishes early without handing over the rest.
        for (int i = 0; i < 1000 && !install.failed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(install.failed());
        ok = install.finish(ErrorBuffer{err, sizeof err});
      } else {
        // After the second add, the staging thread may still be working; the snapshot must not
        // change while the third package is outstanding.
        install.add(test::whole_package(new_packages[1]));
        // Staging of the first two runs meanwhile; the game stays as it was.
        EXPECT_EQ(snapshot(r), before);
        EXPECT_FALSE(install.failed());
      }
      if (c.end == End::kFinish) {
        install.add(test::whole_package(c.last));
        ok = install.finish(ErrorBuffer{err, sizeof err});
      }
    }
    // Failed cases must give the exact message and leave the kOld tree untouched.
    if (c.message != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(err, c.message);
      EXPECT_EQ(snapshot(r), before);
      continue;
    }
    if (c.end == End::kDrop) {
      EXPECT_EQ(snapshot(r), before);
      // Progress is reported only by finish, so a dropped install reports nothing even for the
      // packages it staged.
      EXPECT_TRUE(progress.paths.empty());
      // What the dropped install staged is cleared by the next one.
      ASSERT_TRUE(install(r, new_packages, "1.1.0", nullptr).ok);
    } else {
      EXPECT_TRUE(ok) << err;
      // All 7 files are reported by finish, including those staged before finish was called, in
      // package order.
      EXPECT_EQ(progress.paths, (std::vector<std::string>{"Data/a.bin", "Data/sub/b.bin", "Data/new/c.bin",
                                                          "Map/m.dat", "Client.exe", "bin/x.dll", "new.dll"}));
      for (size_t i = 0; i < progress.counts.size(); ++i) {
        EXPECT_EQ(progress.counts[i], std::make_pair(static_cast<int32_t>(i + 1), 7));
      }
    }
    // Reached by the finished case and the dropped case (after its reinstall): both end at the
    // kNew tree.
    Tree want = expected_tree(kNew, R"({"state":"installed","version":"1.1.0"})", kTemplate);
    EXPECT_EQ(snapshot(r), want);
    EXPECT_FALSE(std::filesystem::exists(r + "/.native-update"));
  }
}

// Sets how many threads extract for one scope, then goes back to one per core.
class ExtractionThreads {
 public:
  // Scoped setting: the constructor picks the thread count, the destructor returns to 0 (one per
  // core, at most four), so a failing assertion cannot leak the setting into later tests.
  explicit ExtractionThreads(int n) { install_set_extraction_threads(n); }
  ~ExtractionThreads() { install_set_extraction_threads(0); }
  ExtractionThreads(const ExtractionThreads&) = delete;
  ExtractionThreads& operator=(const ExtractionThreads&) = delete;
};

// The same release installed with 1, 2 and 4 extraction threads, from whole zips and from chunked
// copies, must give the same tree and the same progress order; a damaged copy must fail at the
// same entry each time.
TEST_F(FullInstallTest, ManyEntriesOnSeveralThreadsEndAsOnOne) {
  // Three packages of mostly small entries (runs of them go to one thread), a few empty
  // ones and two larger than a run, with content that does not compress to nothing.
  Release rel;
  // Deterministic linear congruential generator: a fixed seed gives the same bytes on every run.
  // Roughly one byte in seven is 'a', the rest come from the state's higher bits, so the data
  // still compresses but not to nothing.
  uint32_t seed = 12345;
  auto bytes = [&seed](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>((seed >> 16) % 7 == 0 ? 'a' : (seed >> 8));
    }
    return s;
  };
  for (int p = 0; p < 2; ++p) {
    Files files;
    for (int i = 0; i < 150; ++i) {
      // Sizes per package: i = 7, 57, 107 give 1300000 bytes; i = 3, 13, ... 143 give 15 empty
      // files; the rest get 100 to 999 bytes, e.g. i = 61 gives 100 + 2257 % 900 = 557.
      const size_t size = i % 50 == 7 ? 1300000 : i % 10 == 3 ? 0 : static_cast<size_t>(100 + (i * 37) % 900);
      // The i % 4 level spreads the entries over four folders per package, e.g. "Data/d0/1/f61".
      files.emplace_back("Data/d" + std::to_string(p) + "/" + std::to_string(i % 4) + "/f" + std::to_string(i), bytes(size));
    }
    rel.shared.push_back(std::move(files));
  }
  rel.platform = {{"Client.exe", bytes(5000)}, {"bin/a.dll", bytes(70000)}, {"bin/b.dll", ""}};
  std::vector<std::string> order;
  for (const Files& files : rel.shared) {
    for (const auto& f : files) order.push_back(f.first);
  }
  for (const auto& f : rel.platform) order.push_back(f.first);

  // Two entries in the first package stored and damaged; the earlier one must be the
  // failure reported, after progress for exactly the files before it.
  const std::set<std::string> damaged = {rel.shared[0][61].first, rel.shared[0][120].first};
  auto write = [&](const std::string& dir, bool damage) {
    std::vector<std::string> paths;
    auto one = [&](const Files& files) {
      ZipBuilder zip;
      for (const auto& [path, data] : files) {
        zip.file(path, data, test::kZipDefaultTime, damaged.count(path) != 0);
      }
      // Package files are numbered p0, p1, p2 in the same order as order, so progress positions
      // line up with it.
      paths.push_back(dir + "/p" + std::to_string(paths.size()) + ".zip");
      zip.write(paths.back());
      if (damage) {
        for (const auto& [path, data] : files) {
          if (damaged.count(path)) test::zip_corrupt_entry_data(paths.back(), path);
        }
      }
    };
    for (const Files& files : rel.shared) one(files);
    one(rel.platform);
    return paths;
  };
  const auto good = write(dir_.sub("good"), false);
  const auto bad = write(dir_.sub("bad"), true);
  // The same packages as the download cache keeps them: in chunks of an odd size, read
  // where they lie by every thread's reader.
  std::vector<PartedFile> chunked;
  for (const std::string& zip : good) {
    const std::string whole = test::read_text(zip);
    PartedFile package{zip + ".chunked", {}};
    // Cuts each zip into 65521-byte parts with the last one shorter; each FilePart records its own
    // length, computed as min(65521, bytes left).
    for (size_t at = 0; at < whole.size(); at += 65521) {
      const std::string part = zip + "." + std::to_string(package.parts.size()) + ".part";
      test::write_text(part, whole.substr(at, 65521));
      package.parts.push_back(FilePart{part, static_cast<int64_t>(std::min<size_t>(65521, whole.size() - at))});
    }
    chunked.push_back(std::move(package));
  }

  struct Progress {
    std::vector<std::string> paths;
    bool counted = true;  // every report says (its position, the total)
  };
  auto record = [](int32_t done, int32_t total, const char* path, void* ctx) {
    auto* p = static_cast<Progress*>(ctx);
    p->paths.push_back(path);
    // 303 = 2 shared packages of 150 entries plus 3 platform entries; any report whose count is
    // not its 1-based position, or whose total differs, clears counted.
    if (done != static_cast<int32_t>(p->paths.size()) || total != 303) p->counted = false;
  };
  const Tree want = expected_tree(rel, R"({"state":"installed","version":"1.0.0","revision":"r1"})", kTemplate);
  // The 61 paths before entry 61 of the first package: the reports that must come before the
  // damaged entry, whatever number of threads read it.
  const std::vector<std::string> before_damage(order.begin(), order.begin() + 61);
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    ExtractionThreads knob(threads);
    const std::string game = dir_.sub("game" + std::to_string(threads));

    Progress done;
    // Each thread count gets a fresh root, so this is a first install and the template
    // configuration is expected.
    auto installed = install(game, good, "1.0.0", "r1", record, &done);
    ASSERT_TRUE(installed.ok) << installed.message;
    EXPECT_EQ(snapshot(game), want);
    EXPECT_EQ(done.paths, order);
    EXPECT_TRUE(done.counted);

    Progress from_chunks;
    const std::string chunked_game = dir_.sub("chunked" + std::to_string(threads));
    auto installed_from_chunks = install(chunked_game, chunked, "1.0.0", "r1", record, &from_chunks);
    ASSERT_TRUE(installed_from_chunks.ok) << installed_from_chunks.message;
    EXPECT_EQ(snapshot(chunked_game), want);
    EXPECT_EQ(from_chunks.paths, order);

    Progress failed;
    // Installing the bad set over the good install: the failure is reported as a staging write
    // failure, and the tree and the absence of a journal show the earlier release is untouched.
    auto refused = install(game, bad, "2.0.0", "r2", record, &failed);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, kMsgStagingWriteFailed);
    EXPECT_EQ(failed.paths, before_damage);
    EXPECT_TRUE(failed.counted);
    EXPECT_EQ(snapshot(game), want);
    EXPECT_FALSE(std::filesystem::exists(game + "/.native-update/journal.json"));
  }
}

TEST_F(FullInstallTest, StagedFilesCarryTheEntryTime) {
  ZipBuilder shared;
  // The second argument to file is the entry's time in seconds; the two packages use different
  // times so each file is checked against its own entry.
  shared.file("Data/t.bin", "t", 1600000000);
  ZipBuilder platform;
  platform.file("Client.exe", "c", 1500000000);
  shared.write(dir_.sub("s.zip"));
  platform.write(dir_.sub("p.zip"));
  ASSERT_TRUE(install(root(), {dir_.sub("s.zip"), dir_.sub("p.zip")}).ok);
  for (auto [rel, when] : {std::pair{"Data/t.bin", 1600000000LL}, std::pair{"Client.exe", 1500000000LL}}) {
    int64_t ticks = 0;
    ASSERT_TRUE(fs_file_info((root() + "/" + rel).c_str(), nullptr, &ticks));
    // The expected value comes from the entry time by adding a fixed offset in seconds and scaling
    // by 10^7, which is the unit fs_file_info reports.
    EXPECT_EQ(ticks, (when + 11644473600LL) * 10000000LL) << rel;
  }
}

// Each row puts one bad entry into an otherwise good release; the install is refused
// before anything is written.
TEST_F(FullInstallTest, RefusesHostileEntriesWithoutTouchingTheGame) {
  struct Case {
    const char* name;
    bool in_platform;
    std::function<void(ZipBuilder&)> add;
  };
  // Returns an adder that puts one entry named n, with content "x", into whichever builder the
  // case picks.
  auto file = [](const char* n) { return [n](ZipBuilder& z) { z.file(n, "x"); }; };
  const Case cases[] = {
      {"dot-dot", true, file("../evil.dll")},
      {"dot-dot inside", false, file("Data/../../evil.bin")},
      {"absolute", true, file("/tmp/evil.dll")},
      {"backslash", true, file("bin\\evil.dll")},
      {"drive letter", true, file("C:/evil.dll")},
      {"device name", false, file("Data/CON.txt")},
      {"numbered device", true, file("lpt1.log")},
      {"trailing dot", true, file("bin/evil.")},
      {"symbolic link", true, [](ZipBuilder& z) { z.symlink("bin/link.dll", "/etc/passwd"); }},
      {"directory entry", true, [](ZipBuilder& z) { z.directory("Data/"); }},
      {"directory in shared", false, [](ZipBuilder& z) { z.directory("Data/dir/"); }},
      {"dos directory attribute", true, [](ZipBuilder& z) { z.dos_directory("bin"); }},
      {"preserved config", true, file("Kex2Config.ini")},
      {"preserved tree", true, file("UserData/save.dat")},
      {"preserved shared tree", false, file("Data/UserData/x.bin")},
      {"preserved descriptor", true, file("release.json")},
      {"launcher's own record", true, file(".update-result.json")},
      {"launcher program", true, file("KexLauncher")},
      {"launcher settings in another case", true, file("kexlauncher.Settings.JSON")},
      {"launcher's previous program", true, file("KexLauncher.exe.old")},
      {"shared file in platform", true, file("Data/x.bin")},
      {"platform file in shared", false, file("bin/y.dll")},
      {"duplicate across packages", true, file("data/A.BIN")},
      {"duplicate in one package", true, file("client.EXE")},
  };
  // A base release of one file in each package; each case below replaces both files and adds its
  // bad entry, so only that entry can explain the refusal.
  const Files shared = {{"Data/a.bin", "a"}};
  const Files platform = {{"Client.exe", "c"}};
  ASSERT_TRUE(install(root(), packages(Release{{shared}, platform}, "base")).ok);
  const Tree before = snapshot(root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipBuilder s;
    s.file("Data/a.bin", "changed");
    ZipBuilder p;
    p.file("Client.exe", "changed");
    // in_platform chooses the package that gets the bad entry. The duplicate rows differ only in
    // case from an existing path: "data/A.BIN" repeats the shared Data/a.bin across packages, and
    // "client.EXE" repeats Client.exe within the platform package.
    c.add(c.in_platform ? p : s);
    s.write(dir_.sub("h/s.zip"));
    p.write(dir_.sub("h/p.zip"));
    auto out = install(root(), {dir_.sub("h/s.zip"), dir_.sub("h/p.zip")});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, kMsgBadPackageEntry);
    EXPECT_EQ(snapshot(root()), before);
    // The refusal comes before staging starts, so not even the transaction directory is created.
    EXPECT_FALSE(std::filesystem::exists(dir_.sub("game/.native-update")));
  }
}

TEST_F(FullInstallTest, RefusesDamagedPackagesWhileStaging) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* expected;
  };
  // All three faults pass validation from the central directory and show up only while the entry
  // is streamed, so each one fails as a staging write.
  const Case cases[] = {
      {"declared size one larger", [](const std::string& p) { test::zip_patch_declared_size(p, "bin/big.dll", 1); },
       kMsgStagingWriteFailed},
      {"declared size one smaller", [](const std::string& p) { test::zip_patch_declared_size(p, "bin/big.dll", -1); },
       kMsgStagingWriteFailed},
      {"CRC mismatch", [](const std::string& p) { test::zip_corrupt_entry_data(p, "bin/stored.dll"); },
       kMsgStagingWriteFailed},
  };
  ASSERT_TRUE(install(root(), packages(kOld, "old")).ok);
  const Tree before = snapshot(root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipBuilder s;
    s.file("Data/a.bin", "changed");
    ZipBuilder p;
    // big.dll is 100000 bytes of one letter, which compresses well, so its declared size can be
    // nudged by one either way; stored.dll is stored, so corrupting its data can only be caught by
    // the CRC check.
    p.file("Client.exe", "changed").file("bin/big.dll", std::string(100000, 'z')).file("bin/stored.dll", "abc",
                                                                                          test::kZipDefaultTime, true);
    s.write(dir_.sub("d/s.zip"));
    p.write(dir_.sub("d/p.zip"));
    c.damage(dir_.sub("d/p.zip"));
    auto out = install(root(), {dir_.sub("d/s.zip"), dir_.sub("d/p.zip")});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.expected);
    EXPECT_EQ(snapshot(root()), before);
  }
}

TEST_F(FullInstallTest, RefusesBadArgumentsAndPackages) {
  const auto good = packages(kOld);
  test::write_text(dir_.sub("junk.zip"), "this is no zip");
  // An archive with no entries at all: just the end-of-central-directory record.
  test::write_text(dir_.sub("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ZipBuilder no_client;
  // Only names close to Client.exe, neither of them the exact name, so the platform package lacks
  // its program.
  no_client.file("bin/x.dll", "x").file("client.exe.bak", "c");
  no_client.write(dir_.sub("noclient.zip"));
  test::write_text(dir_.sub("plainfile"), "");

  struct Case {
    const char* name;
    std::string root;
    std::vector<std::string> packages;
    const char* version;
    std::string expected;
  };
  const std::string r = root();
  // The argument rows check the limits from the header: 1 package is under kMinPackages (2), 18 is
  // over kMaxPackages (17), and the version must be 1 to 31 bytes. Each of these, like the empty
  // package path, is refused with kMsgInstallPathUnsafe.
  const Case cases[] = {
      {"one package", r, {good[0]}, "1.0", kMsgInstallPathUnsafe},
      {"eighteen packages", r, std::vector<std::string>(18, good[0]), "1.0", kMsgInstallPathUnsafe},
      {"empty version", r, good, "", kMsgInstallPathUnsafe},
      {"version of 32 bytes", r, good, "12345678901234567890123456789012", kMsgInstallPathUnsafe},
      {"empty package path", r, {good[0], ""}, "1.0", kMsgInstallPathUnsafe},
      {"root under a file", dir_.sub("plainfile/game"), good, "1.0", kMsgCannotCreateGameDir},
      {"not a zip", r, {good[0], dir_.sub("junk.zip")}, "1.0", "无法打开安装包 junk.zip (Not a zip archive)"},
      {"missing package", r, {dir_.sub("missing.zip"), good[1]}, "1.0",
       "无法打开安装包 missing.zip (No such file)"},
      {"package without entries", r, {good[0], dir_.sub("empty.zip")}, "1.0", kMsgPackageEntryCount},
      {"no client program", r, {good[0], dir_.sub("noclient.zip")}, "1.0", kMsgNoClientExe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = install(c.root, c.packages, c.version);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.expected);
    // Whatever the cause, no row may create anything in the usual game root, including the row
    // that tries a root under a plain file.
    EXPECT_TRUE(snapshot(r).empty());
  }
}

// A game directory on a linked disk (a linked home, a library elsewhere) is an ordinary
// place for the game: only links inside it are refused.
TEST_F(FullInstallTest, RootReachedThroughALinkInstalls) {
  std::filesystem::create_directory(dir_.sub("disk"));
  // home is a link to disk; the install goes through the link and the files must land under
  // disk/game.
  std::filesystem::create_directory_symlink(dir_.sub("disk"), dir_.sub("home"));
  auto out = install(dir_.sub("home/game"), packages(kOld));
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(snapshot(dir_.sub("disk/game")),
            expected_tree(kOld, R"({"state":"installed","version":"1.0.0","revision":"r1"})", kTemplate));
}

// Each row puts something in the way of a file the new release writes. The install says
// what and where before it writes anything; the old release was installed first, so the
// folders of its files exist.
TEST_F(FullInstallTest, RefusesWhatIsInTheWayOfAFileWithoutTouchingTheGame) {
  namespace fs = std::filesystem;
  test::write_text(dir_.sub("outside/file"), "outside");
  // Builders for the two refusal messages, each followed by the path that is in the way relative
  // to the root.
  auto blocked = [](const char* where) { return std::string("安装目标被同名文件夹或文件占用，请移走后重试: ") + where; };
  auto link = [](const char* where) { return std::string("游戏目录中含有链接，拒绝安装: ") + where; };
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"folder where a new file goes", [](const std::string& r) { test::write_text(r + "/new.dll/keep", "k"); },
       blocked("new.dll")},
      {"folder where a file is replaced",
       [](const std::string& r) { fs::remove(r + "/Map/m.dat"); test::write_text(r + "/Map/m.dat/keep", "k"); },
       blocked("Map/m.dat")},
      {"file where a folder is needed", [](const std::string& r) { test::write_text(r + "/Data/new", "f"); },
       blocked("Data/new")},
      {"folder named like the configuration",
       [](const std::string& r) { fs::remove(r + "/Kex2Config.ini"); fs::create_directory(r + "/Kex2Config.ini"); },
       blocked("Kex2Config.ini")},
      {"folder named like the install result",
       [](const std::string& r) { fs::remove(r + "/.update-result.json"); fs::create_directory(r + "/.update-result.json"); },
       blocked(".update-result.json")},
      {"linked folder inside the client",
       [&](const std::string& r) { fs::remove_all(r + "/Data/sub"); fs::create_directory_symlink(dir_.sub("outside"), r + "/Data/sub"); },
       link("Data/sub")},
      {"linked client program",
       [&](const std::string& r) { fs::remove(r + "/Client.exe"); fs::create_symlink(dir_.sub("outside/file"), r + "/Client.exe"); },
       link("Client.exe")},
      {"linked transaction directory",
       [&](const std::string& r) { fs::create_directory_symlink(dir_.sub("outside"), r + "/.native-update"); },
       link(".native-update")},
  };
  const auto old_packages = packages(kOld, "old");
  const auto new_packages = packages(kNew, "new");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = dir_.sub("case" + std::to_string(n++));
    ASSERT_TRUE(install(r, old_packages).ok);
    c.arrange(r);
    const Tree before = snapshot(r);
    auto out = install(r, new_packages);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.expected);
    EXPECT_EQ(snapshot(r), before);
    // symlink_status does not follow a link, so this holds both when no transaction directory was
    // made and when the case planted a link in its place.
    EXPECT_FALSE(fs::is_directory(fs::symlink_status(r + "/.native-update")));
    // The file outside the game directory, reachable through the planted links, must still hold
    // its content.
    EXPECT_EQ(test::read_text(dir_.sub("outside/file")), "outside");
  }
}

// A folder that appears where a new file goes after the checks makes that rename fail.
// The rollback leaves the folder (the switch cannot have put a file there) and completes,
// instead of keeping a journal that refuses every later install.
TEST_F(FullInstallTest, SwitchBlockedByAFolderStillRollsBack) {
  ASSERT_TRUE(install(root(), packages(kOld, "old")).ok);
  const auto pkgs = packages(kNew, "new");
  Tree before = snapshot(root());
  before["new.dll/keep"] = "k";
  const std::string folder = root() + "/new.dll/keep";
  auto make_folder = [](int32_t done, int32_t total, const char*, void* ctx) {
    // Runs at the last progress report, after every check and every staged file, so the folder
    // new.dll appears just before the switch renames a file onto that path.
    if (done == total) test::write_text(*static_cast<const std::string*>(ctx), "k");
  };
  // progress_context is a void pointer, so the const string's address is cast; the callback only
  // reads the path from it.
  auto out = install(root(), pkgs, "2.0", "r2", make_folder, const_cast<std::string*>(&folder));
  EXPECT_EQ(out.message, kMsgSwitchFailed);
  // The expected tree is the old release plus the player's folder: the rollback restores
  // everything else and leaves that folder alone.
  EXPECT_EQ(snapshot(root()), before);
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("game/.native-update/journal.json")));
}

// A folder the player made, while the packages were staged, where the release brings a
// new folder: the release's files go into it one by one and the player's stay.
TEST_F(FullInstallTest, NewFolderMadeMeanwhileIsFilledFileByFile) {
  ASSERT_TRUE(install(root(), packages(kOld, "old")).ok);
  const auto pkgs = packages(kNew, "new");
  const std::string file = root() + "/Data/new/mine.txt";
  auto make_folder = [](int32_t done, int32_t total, const char*, void* ctx) {
    // At the last report this creates Data/new, the folder kNew brings for c.bin, before the
    // switch can move it in whole.
    if (done == total) test::write_text(*static_cast<const std::string*>(ctx), "mine");
  };
  auto out = install(root(), pkgs, "2.0", "r2", make_folder, const_cast<std::string*>(&file));
  ASSERT_TRUE(out.ok) << out.message;
  Tree want = expected_tree(kNew, R"({"state":"installed","version":"2.0","revision":"r2"})", kTemplate);
  // The switch puts c.bin into the existing folder and keeps the player's file next to it.
  want["Data/new/mine.txt"] = "mine";
  EXPECT_EQ(snapshot(root()), want);
}

// A first install stages each folder with one call and moves the folders below the root
// whole: each file in a folder of its own costs its folder and its write, not also a
// folder made in the game directory and a rename of its own; nothing of the staging
// area is left.
TEST_F(FullInstallTest, FirstInstallMakesEachFolderOnceAndMovesThemWhole) {
  // Counts the file operations of a first install of `files` shared files, each in its own folder.
  // The fault hook is armed at the largest operation number so that the install still succeeds,
  // which is checked, while fs_fault_operations counts the operations.
  auto first_install_operations = [&](int files) -> uint64_t {
    Files shared;
    for (int i = 0; i < files; ++i) shared.emplace_back("Data/f" + std::to_string(i) + "/x.bin", "x");
    const std::string game = dir_.sub("game-" + std::to_string(files));
    const auto pkgs = packages(Release{{shared}, {{"Client.exe", "c"}}}, "n" + std::to_string(files));
    fs_fault_arm(FsFaultMode::kFailOnce, UINT64_MAX);
    const bool ok = install(game, pkgs).ok;
    const uint64_t operations = fs_fault_operations();
    fs_fault_disarm();
    EXPECT_TRUE(ok);
    // files + 3 entries: the shared files, Client.exe, the configuration and the result record.
    EXPECT_EQ(snapshot(game).size(), static_cast<size_t>(files) + 3);  // with the configuration and result
    EXPECT_FALSE(std::filesystem::exists(game + "/.native-update"));
    return operations;
  };
  const uint64_t few = first_install_operations(20);
  const uint64_t many = first_install_operations(120);
  // The 100 extra files may add at most 2 operations each, their folder and their write, so 120
  // files cost at most 200 operations more than 20.
  EXPECT_LE(many - few, 100u * 2) << few << " " << many;
}

TEST_F(FullInstallTest, ConfigurationReachedThroughALinkIsRefused) {
  test::write_text(dir_.sub("outside.ini"), "theirs");
  std::filesystem::create_directories(root());
  // The configuration name is a link to a file outside the game directory; the install must refuse
  // before it writes the template through it.
  std::filesystem::create_symlink(dir_.sub("outside.ini"), dir_.sub("game/Kex2Config.ini"));
  auto out = install(root(), packages(kOld));
  EXPECT_EQ(out.message, "游戏目录中含有链接，拒绝安装: Kex2Config.ini");
  EXPECT_EQ(test::read_text(dir_.sub("outside.ini")), "theirs");
}

// The space needed is 64 MiB plus every entry's size plus the size of every file it
// replaces; exactly that much free space is enough.
TEST_F(FullInstallTest, SpaceCheckBoundary) {
  ASSERT_TRUE(install(root(), packages(kOld, "old")).ok);
  // Sizes of the new entries plus the old files they replace.
  uint64_t needed = kInstallSpaceReserve;
  auto add = [&](const Files& files) {
    for (const auto& [p, d] : files) {
      needed += d.size();
      const int64_t current = fs_file_size((root() + "/" + p).c_str());
      // Only files that already exist and are not empty add to the sum; a missing file adds
      // nothing.
      if (current > 0) needed += static_cast<uint64_t>(current);
    }
  };
  for (const Files& files : kNew.shared) add(files);
  add(kNew.platform);
  const auto pkgs = packages(kNew, "new");
  const Tree before = snapshot(root());

  // One byte short of the need must be refused before anything is written.
  fs_fault_set_free_space(needed - 1);
  auto refused = install(root(), pkgs);
  fs_fault_clear_free_space();
  EXPECT_EQ(refused.message, kMsgNoDiskSpace);
  EXPECT_EQ(snapshot(root()), before);

  fs_fault_set_free_space(needed);
  auto accepted = install(root(), pkgs);
  fs_fault_clear_free_space();
  EXPECT_TRUE(accepted.ok) << accepted.message;
}

TEST_F(FullInstallTest, SecondUpdaterIsRefused) {
  std::filesystem::create_directories(root());
  // Holding the lock from the test stands for a second updater in the same game directory; the
  // install must fail at once with the busy message.
  FsLock held = fs_open_lock(dir_.sub("game/.update.lock").c_str());
  ASSERT_TRUE(held);
  EXPECT_EQ(install(root(), packages(kOld)).message, kMsgDirectoryBusy);
  EXPECT_TRUE(snapshot(root()).empty());
}

// However late the client starts before the backups (before the install, while its
// packages still download, while they are staged), the install refuses with the
// running-game message and the game directory stays as it was, without a journal.
TEST_F(FullInstallTest, RunningClientBlocksTheInstall) {
  ASSERT_TRUE(install(root(), packages(kOld, "old")).ok);
  // Replaces Client.exe with a program that runs until it is stopped, so the test can start it as
  // the running game.
  test::install_sleeper(dir_.sub("game/Client.exe"));
  const Tree before = snapshot(root());
  const auto pkgs = packages(kNew, "new");
  const std::string game = root();
  const std::string program = dir_.sub("game/Client.exe");
  std::unique_ptr<test::RunningProgram> client;
  // Starts the client at most once per round; the three timings all reach this lambda.
  auto start_client = [&] {
    if (!client) client = std::make_unique<test::RunningProgram>(program, std::vector<std::string>{"Client.exe", "600"});
  };
  // Progress callback that runs the std::function stored in ctx, so the client starts during the
  // first staged-file report.
  auto on_staged = [](int32_t, int32_t, const char*, void* ctx) { (*static_cast<std::function<void()>*>(ctx))(); };
  std::function<void()> start_on_staged = start_client;

  enum class Start { kBefore, kDuringDownload, kDuringStaging };
  for (Start when : {Start::kBefore, Start::kDuringDownload, Start::kDuringStaging}) {
    SCOPED_TRACE(static_cast<int>(when));
    FullInstallRequest request;
    request.game_root = game.c_str();
    request.version = "2.0";
    request.revision = "r2";
    request.net_config = NetConfig{"play.test", "https://auth.test"};
    if (when == Start::kDuringStaging) {
      request.progress = on_staged;
      request.progress_context = &start_on_staged;
    }
    if (when == Start::kBefore) start_client();
    char err[512] = {};
    FullInstall pipeline;
    // When the client already runs, begin itself may fail; either way the round must end with
    // kMsgGameRunning.
    bool ok = pipeline.begin(request, pkgs.size(), ErrorBuffer{err, sizeof err});
    if (ok) {
      // begin has looked; the player starts the game while the packages download.
      if (when == Start::kDuringDownload) start_client();
      for (const std::string& zip : pkgs) pipeline.add(test::whole_package(zip));
      ok = pipeline.finish(ErrorBuffer{err, sizeof err});
    }
    EXPECT_FALSE(ok);
    EXPECT_STREQ(err, kMsgGameRunning);
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_FALSE(std::filesystem::exists(dir_.sub("game/.native-update/journal.json")));
    // Dropping the running program before the next round lets start_client start it again; the
    // closing install then succeeds over the unchanged directory.
    client.reset();
  }
  EXPECT_TRUE(install(root(), pkgs).ok);
}

TEST_F(FullInstallTest, UnrecoverableJournalBlocksEveryInstall) {
  ASSERT_TRUE(install(root(), packages(kOld, "old")).ok);
  const Tree before = snapshot(root());
  // The journal promises a backup that is not there.
  test::write_text(dir_.sub("game/.native-update/journal.json"),
                   R"({"changes":[{"path":"Client.exe","existed":true,"size":10}]})");
  EXPECT_EQ(install(root(), packages(kNew, "new")).message, kMsgRecoveryRefused);
  EXPECT_EQ(snapshot(root()), before);
  // The journal is kept, so every later install is refused the same way until it is dealt with.
  EXPECT_TRUE(std::filesystem::exists(dir_.sub("game/.native-update/journal.json")));
}

// 99999 entries in a shared package and the client in the platform package make exactly
// 100000; one more is too many. The space check (forced to fail) shows that the accepted
// set got past counting and validation without writing anything.
TEST_F(FullInstallTest, EntryCountLimits) {
  ZipBuilder big;
  // 99999 entries equal kMaxEntriesPerPackage; adding client.zip's one entry makes exactly
  // kMaxEntriesInAll (100000).
  big.many("Data/f", 99999);
  big.write(dir_.sub("big.zip"));
  ZipBuilder client;
  client.file("Client.exe", "c");
  client.write(dir_.sub("client.zip"));
  ZipBuilder client_plus;
  client_plus.file("Client.exe", "c").file("extra.dll", "e");
  client_plus.write(dir_.sub("client_plus.zip"));
  ZipBuilder too_big;
  too_big.many("Data/f", 100000);
  too_big.write(dir_.sub("too_big.zip"));

  // Zero free space turns success into kMsgNoDiskSpace, proving the 100000 set got past counting
  // and validation without a write.
  fs_fault_set_free_space(0);
  auto exact = install(root(), {dir_.sub("big.zip"), dir_.sub("client.zip")});
  fs_fault_clear_free_space();
  EXPECT_EQ(exact.message, kMsgNoDiskSpace);
  // client_plus adds one entry, making 100001 in all; too_big has 100000 entries in a single
  // package, one over the per-package limit.
  EXPECT_EQ(install(root(), {dir_.sub("big.zip"), dir_.sub("client_plus.zip")}).message, kMsgPackageEntryCount);
  EXPECT_EQ(install(root(), {dir_.sub("too_big.zip"), dir_.sub("client.zip")}).message, kMsgPackageEntryCount);
  EXPECT_TRUE(snapshot(root()).empty());
}

}  // namespace
}  // namespace kex
