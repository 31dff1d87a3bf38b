// Verify and repair of clients installed from package channels (one shared package, and
// shared packages by slot), run in this process against a channel the publisher's library
// made, served on 127.0.0.1 by the scriptable server, which counts the bytes it sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/channel_check.h"
#include "fs/fs.h"
#include "install/leftover_removal.h"
#include "kexchannel/lib/publish.h"
#include "sample_client/sample_client.h"
#include "session/update_session.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"
#include "update/client_update.h"
#include "update/install_verify.h"

namespace kex {
namespace {

namespace stdfs = std::filesystem;

// Small chunks, so that a package's directory and its records straddle chunk boundaries.
constexpr int64_t kChunk = 16384;

class PackageChannel {
 public:
  explicit PackageChannel(int schema) {
    std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", server.url("").c_str());
    session.baseUrlCount = 1;
    stdfs::create_directories(game());
    std::snprintf(session.gameRoot, sizeof session.gameRoot, "%s", game().c_str());
    const std::string client = dir.sub("client");
    sample::SampleOptions o;
    o.totalBytes = 600 << 10;
    o.fileCount = 14;
    std::string err;
    if (!sample::write_sample_client(client, o, &err)) throw std::runtime_error("sample client: " + err);
    publisher::PublishOptions p;
    p.clientDir = client;
    p.channelDir = dir.sub("channel");
    p.version = "1.0.1";
    p.revision = "r1";
    p.schema = schema;
    p.chunkSize = kChunk;
    publisher::PublishStats stats;
    if (!publisher::publish_client(p, &stats, &err)) throw std::runtime_error("publish: " + err);
    for (const auto& e : stdfs::recursive_directory_iterator(client)) {
      if (e.is_regular_file()) release[stdfs::relative(e.path(), client).generic_string()] = test::read_text(e.path());
    }
  }

  // Serves every file of the channel; chunk files ignore range requests when asked.
  void serve(bool ranges = true) {
    const std::string root = dir.sub("channel");
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string path = "/" + stdfs::relative(e.path(), root).generic_string();
      const bool chunk = path.rfind("/simple/releases/", 0) == 0;
      server.set_route(path, test::FaultRoute{.body = test::read_text(e.path()), .ignoreRanges = chunk && !ranges});
    }
  }

  std::string game() const { return dir.sub("game"); }
  std::string game_file(const std::string& rel) const { return game() + "/" + rel; }

  void install() {
    char err[512] = {};
    ASSERT_TRUE(channel_check(&session, err, sizeof err)) << err;
    const bool ok = client_update_run(&session, nullptr, nullptr, err, sizeof err);
    leftovers_wait();  // the tests change or remove the game directory next
    ASSERT_TRUE(ok) << err;
  }

  std::string verify(VerifyReport* report) {
    char err[512] = {};
    return package_channel_verify(&session, report, nullptr, nullptr, err, sizeof err) ? "" : err;
  }
  std::string repair(const VerifyReport& report) {
    char err[512] = {};
    const bool ok = package_channel_repair(&session, report, nullptr, nullptr, err, sizeof err);
    leftovers_wait();
    return ok ? "" : err;
  }

  int64_t package_bytes() const {
    int64_t total = session.channel.platformPackage.bytes;
    for (int i = 0; i < session.channel.sharedPackageCount; ++i) total += session.channel.sharedPackages[i].entry.bytes;
    return total;
  }

  test::TempDir dir;
  test::FaultServer server;
  UpdateSession session;
  std::map<std::string, std::string> release;  // relative path -> content
};

enum class Damage { kFlipByteKeepTime, kDelete, kTruncate };

struct Row {
  const char* name;
  int schema;
  std::vector<std::pair<Damage, const char*>> damage;  // a file by a prefix of its path
  bool keep_cache = false;                              // the download cache as the install left it
  bool ranges = true;                                   // the server serves byte ranges of chunks
};

// The release's largest file under prefix: a record that spans several chunks.
std::string pick(const std::map<std::string, std::string>& release, const std::string& prefix,
                 const std::set<std::string>& taken) {
  std::string best;
  for (const auto& [rel, content] : release) {
    if (rel.rfind(prefix, 0) == 0 && !taken.count(rel) && (best.empty() || content.size() > release.at(best).size())) {
      best = rel;
    }
  }
  if (best.empty()) throw std::runtime_error("no file under " + prefix);
  return best;
}

void damage(const std::string& path, Damage how) {
  switch (how) {
    case Damage::kFlipByteKeepTime: {
      const auto time = stdfs::last_write_time(path);
      std::string content = test::read_text(path);
      content[content.size() / 2] ^= 0x20;
      test::write_text(path, content);
      stdfs::last_write_time(path, time);
      break;
    }
    case Damage::kDelete:
      stdfs::remove(path);
      break;
    case Damage::kTruncate:
      stdfs::resize_file(path, stdfs::file_size(path) / 3);
      break;
  }
}

TEST(PackageVerify, FindsAndRepairsOnlyWhatIsDamaged) {
  const std::vector<Row> rows = {
      {"intact", 2, {}},
      {"intact-cached", 3, {}, true},
      {"flip", 2, {{Damage::kFlipByteKeepTime, "Data/"}}},
      {"delete", 3, {{Damage::kDelete, "Map/"}}},
      {"truncate-program", 2, {{Damage::kTruncate, "Client.exe"}}},
      {"all-three", 3, {{Damage::kFlipByteKeepTime, "Data/"}, {Damage::kDelete, "Sound/"}, {Damage::kTruncate, "Data/"}}},
      {"cached", 2, {{Damage::kFlipByteKeepTime, "Data/"}, {Damage::kDelete, "Client.exe"}}, true},
      {"no-ranges", 3, {{Damage::kFlipByteKeepTime, "Data/"}, {Damage::kDelete, "Map/"}}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PackageChannel ch(row.schema);
    ch.serve(row.ranges);
    ch.install();
    if (testing::Test::HasFatalFailure()) return;
    if (!row.keep_cache) stdfs::remove_all(ch.game_file(".launcher-cache"));
    // A player's file, and a file the release does not list: neither is looked at.
    test::write_text(ch.game_file("UserData/save.dat"), "mine");
    test::write_text(ch.game_file("Data/mod.pak"), "not the release's");
    const std::string config = test::read_text(ch.game_file("Kex2Config.ini"));
    const auto mod_time = stdfs::last_write_time(ch.game_file("Data/mod.pak"));

    std::set<std::string> damaged;
    for (const auto& [how, prefix] : row.damage) {
      const std::string rel = pick(ch.release, prefix, damaged);
      damaged.insert(rel);
      damage(ch.game_file(rel), how);
    }

    const int64_t served_before = ch.server.body_bytes_total();
    VerifyReport report;
    ASSERT_EQ(ch.verify(&report), "");
    const int64_t verify_bytes = ch.server.body_bytes_total() - served_before;
    std::set<std::string> reported;
    int64_t per_file = 0;
    for (const DamagedFile& d : report.damaged) {
      reported.insert(d.path);
      per_file += d.fetchBytes;
    }
    EXPECT_EQ(reported, damaged);
    // The directories come from the packages' ends, not the packages.
    if (row.keep_cache) {
      EXPECT_EQ(verify_bytes, 0);
      EXPECT_EQ(report.fetchBytes, 0);
    } else {
      EXPECT_GT(verify_bytes, 0);
      EXPECT_LT(verify_bytes, ch.package_bytes() / 4);
    }
    // Whole chunks shared by two damaged files are counted once in the total.
    if (row.ranges) {
      EXPECT_EQ(report.fetchBytes, per_file);
    }

    const int64_t repair_before = ch.server.body_bytes_total();
    ASSERT_EQ(ch.repair(report), "");
    const int64_t repair_bytes = ch.server.body_bytes_total() - repair_before;
    // The repair downloads what the report said, and far less than the packages.
    EXPECT_EQ(repair_bytes, report.fetchBytes);
    // Only the damaged entries' records (a record the directory's ranges already brought
    // costs nothing), or without ranges the chunks that hold them.
    int64_t damaged_bytes = 0;
    for (const std::string& rel : damaged) damaged_bytes += static_cast<int64_t>(ch.release.at(rel).size());
    const int64_t slack = static_cast<int64_t>(damaged.size()) * (row.ranges ? 512 : 2 * kChunk);
    EXPECT_LE(repair_bytes, damaged_bytes + slack);
    std::printf("[ %s ] schema %d: verify fetched %lld bytes; repair of %zu files fetched %lld bytes (packages: %lld)\n",
                row.name, row.schema, static_cast<long long>(verify_bytes), damaged.size(),
                static_cast<long long>(repair_bytes), static_cast<long long>(ch.package_bytes()));

    for (const auto& [rel, content] : ch.release) EXPECT_EQ(test::read_text(ch.game_file(rel)) == content, true) << rel;
    EXPECT_EQ(test::read_text(ch.game_file("UserData/save.dat")), "mine");
    EXPECT_EQ(test::read_text(ch.game_file("Data/mod.pak")), "not the release's");
    EXPECT_EQ(stdfs::last_write_time(ch.game_file("Data/mod.pak")), mod_time);
    EXPECT_EQ(test::read_text(ch.game_file("Kex2Config.ini")), config);

    VerifyReport again;
    ASSERT_EQ(ch.verify(&again), "");
    EXPECT_TRUE(again.damaged.empty());
    EXPECT_FALSE(stdfs::exists(ch.game_file(".launcher-cache/verify")));
  }
}

// Fetched ranges that were damaged on disk between the verify and the repair fail the
// repair without touching the client, and the next run fetches them afresh.
TEST(PackageVerify, DamagedRangesInTheCacheAreFetchedAfresh) {
  PackageChannel ch(3);
  ch.serve();
  ch.install();
  stdfs::remove_all(ch.game_file(".launcher-cache"));
  const std::string rel = pick(ch.release, "Data/", {});
  damage(ch.game_file(rel), Damage::kDelete);
  VerifyReport report;
  ASSERT_EQ(ch.verify(&report), "");
  ASSERT_EQ(report.damaged.size(), 1u);
  {
    // The records come, but the switch cannot begin: they wait in the cache.
    FsLock busy = fs_open_lock(ch.game_file(".update.lock").c_str());
    ASSERT_TRUE(busy);
    EXPECT_NE(ch.repair(report), "");
  }
  for (const auto& e : stdfs::directory_iterator(ch.game_file(".launcher-cache/verify"))) {
    const std::string path = e.path().string();
    test::write_text(path, std::string(stdfs::file_size(path), 'x'));
  }
  EXPECT_NE(ch.repair(report), "");
  EXPECT_FALSE(stdfs::exists(ch.game_file(rel)));
  ASSERT_EQ(ch.verify(&report), "");
  ASSERT_EQ(ch.repair(report), "");
  EXPECT_EQ(test::read_text(ch.game_file(rel)), ch.release.at(rel));
}

TEST(PackageVerify, RefusesAReleaseOtherThanTheInstalledOne) {
  PackageChannel ch(2);
  ch.serve();
  ch.install();
  std::snprintf(ch.session.installedVersion, sizeof ch.session.installedVersion, "1.0.0");
  VerifyReport report;
  EXPECT_NE(ch.verify(&report), "");
  EXPECT_NE(ch.repair(VerifyReport{{DamagedFile{"Client.exe", 1}}, 1}), "");
}

}  // namespace
}  // namespace kex
