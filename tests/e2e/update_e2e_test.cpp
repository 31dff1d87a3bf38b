// Client installs and updates and the launcher's own update, driven through the built
// launcher in headless mode against nginx over HTTPS, with channels made by the publisher
// from generated sample clients.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "install/net_config.h"
#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/publish.h"
#include "sample_client/sample_client.h"
#include "support/launcher_run.h"
#include "support/nginx_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kex {
namespace {

namespace stdfs = std::filesystem;
using namespace test::launcher_run;

constexpr char kCancelled[] = "下载已取消，可重试继续";
constexpr char kDirectoryBusy[] = "另一个启动器正在使用此游戏目录";

// Small packages cut into many chunks, so a run has several downloads in flight.
constexpr int64_t kChunkSize = 65536;

// What an update must leave alone: the launcher's own files (hidden names in the root) and
// the player's files.
bool launcher_or_player_file(const std::string& rel) {
  return rel[0] == '.' || rel == "Kex2Config.ini" || rel.rfind("UserData/", 0) == 0 ||
         rel.rfind("Data/UserData/", 0) == 0;
}

class UpdateE2E : public testing::Test {
 protected:
  void SetUp() override {
    exe_ = bin_.sub("KexLauncher");
    stdfs::copy_file(KEX_LAUNCHER_BIN, exe_);  // keeps the program's permissions
  }

  // nginx over HTTPS serving the channel; extra goes into its server block. The launcher
  // trusts the servers' CA; its built-in hosts lead nowhere, the channel comes from --source.
  std::unique_ptr<test::NginxServer> serve(const std::string& extra = "") {
    auto server = std::make_unique<test::NginxServer>(channel_.path(), test::NginxOptions{extra});
    test::write_text(bin_.sub("KexLauncher.settings.json"),
                     "{\"caFile\":\"" + server->ca_file() +
                         "\",\"primaryBaseUrl\":\"https://127.0.0.1:1\",\"fallbackBaseUrl\":\"https://127.0.0.1:1\"}");
    return server;
  }

  // A sample client of the given release in the work directory; the same release always
  // has the same files.
  std::string sample(int release, int64_t bytes = 3 << 20, int files = 30) {
    std::string dir = work_.sub("client-r" + std::to_string(release));
    if (exists(dir)) return dir;
    sample::SampleOptions o;
    o.totalBytes = bytes;
    o.fileCount = files;
    o.release = release;
    o.changeFraction = 0.3;
    std::string err;
    if (!sample::write_sample_client(dir, o, &err)) throw std::runtime_error("sample client: " + err);
    return dir;
  }

  void publish(const std::string& client, const std::string& version, const std::string& revision, int schema = 2,
               std::vector<publisher::SlotSpec> slots = {}, int64_t chunk_size = kChunkSize) {
    publisher::PublishOptions o;
    o.clientDir = client;
    o.channelDir = channel_.path();
    o.version = version;
    o.revision = revision;
    o.schema = schema;
    o.slots = std::move(slots);
    o.chunkSize = chunk_size;
    publisher::PublishStats stats;
    std::string err;
    if (!publisher::publish_client(o, &stats, &err)) throw std::runtime_error("publish: " + err);
  }

  std::vector<std::string> launcher_argv(const test::NginxServer& server, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {exe_, "--headless", "--root", game_.path(), "--source", server.base_url()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The launcher's self-update cache goes under XDG_CACHE_HOME: each test (or row) has
  // its own.
  std::vector<std::string> launcher_env(const std::string& cache = "") const {
    return {"XDG_CACHE_HOME=" + (cache.empty() ? tmp_.path() : cache), "KEX_FAKE_LAUNCHER_REPORT=" + report_path()};
  }
  std::string report_path() const { return work_.sub("relaunched.txt"); }

  LauncherProcess start_launcher(const test::NginxServer& server, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
    ++runs_;
    return LauncherProcess(launcher_argv(server, args), env, run_output(runs_, "out"), run_output(runs_, "err"));
  }
  std::string run_output(int run, const char* stream) const {
    return work_.sub("run" + std::to_string(run) + "." + stream);
  }

  test::ProgramResult launcher(const test::NginxServer& server, const std::vector<std::string>& args = {},
                               const std::vector<std::string>& env = {}) {
    test::ProgramResult r;
    {
      LauncherProcess p = start_launcher(server, args, env.empty() ? launcher_env() : env);
      r.exit_code = p.wait();
    }
    r.out = test::read_text(run_output(runs_, "out"));
    r.err = test::read_text(run_output(runs_, "err"));
    return r;
  }

  // The chunks of the published release's shared package ("shared") or platform package
  // (anything else), as the pointer lists them.
  struct ChunkFile {
    std::string path;  // "/simple/releases/..."
    std::string sha256;
    int64_t bytes = 0;
  };
  std::vector<ChunkFile> chunk_files(const std::string& package) {
    cJSON* pointer = cJSON_Parse(read_bytes(channel_.sub(publisher::kPointerPath)).c_str());
    if (pointer == nullptr) throw std::runtime_error("pointer unreadable");
    const cJSON* entry = package == "shared" ? cJSON_GetObjectItem(pointer, "shared")
                                             : cJSON_GetObjectItem(cJSON_GetObjectItem(pointer, "platforms"), "win-x64");
    std::vector<ChunkFile> files;
    const cJSON* chunk = nullptr;
    cJSON_ArrayForEach(chunk, cJSON_GetObjectItem(entry, "chunks")) {
      files.push_back({std::string("/") + cJSON_GetObjectItem(chunk, "file")->valuestring,
                       cJSON_GetObjectItem(chunk, "sha256")->valuestring,
                       static_cast<int64_t>(cJSON_GetObjectItem(chunk, "bytes")->valuedouble)});
    }
    cJSON_Delete(pointer);
    return files;
  }

  // Every file of the client is in the game directory with its bytes.
  void expect_release_installed(const std::string& client) {
    for (const auto& [rel, data] : files_under(client)) {
      std::string path = game_.sub(rel);
      ASSERT_TRUE(exists(path)) << rel << " missing";
      EXPECT_TRUE(read_bytes(path) == data) << rel << " differs";
    }
  }

  test::TempDir work_, channel_, game_, bin_, tmp_;
  std::string exe_;
  int runs_ = 0;
};

// ---------------------------------------------------------------------------------------
// Client install and update

struct LayoutCase {
  const char* name;
  int schema;
  std::vector<publisher::SlotSpec> slots;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ClientUpdateE2E : public UpdateE2E, public testing::WithParamInterface<LayoutCase> {};

TEST_P(ClientUpdateE2E, FirstInstallThenUpdateKeepsThePlayersFiles) {
  const LayoutCase& c = GetParam();
  auto server = serve();
  const std::string r1 = sample(1), r2 = sample(2);

  // First install into an empty directory.
  publish(r1, "1.0.1", "r1", c.schema, c.slots);
  test::ProgramResult p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(without_progress(p.out),
                        "UPDATE_AVAILABLE=1\nCHANNEL=simple-full\nLOCAL_EXE_VERSION=\nLOCAL_REVISION=\nUPDATING\n"
                        "STAGE=4 100.00% 正在暂存共享资源和当前平台程序并准备切换…\n"
                        "STAGE=6 100.00% 安装完成，可以启动游戏\nSUCCESS\n"))
      << p.out;
  expect_release_installed(r1);
  EXPECT_EQ(test::read_text(game_.sub(".update-result.json")),
            R"({"state":"installed","version":"1.0.1","revision":"r1"})");
  EXPECT_EQ(test::read_text(game_.sub("Kex2Config.ini")), net_config_template(net_config_defaults()));
  EXPECT_TRUE(exists(game_.sub(".launcher.lock")));  // stays, and must not block the next run

  // The player plays: saves, settings of their own.
  const std::string save("\0save\xff", 6);
  const std::string player_config = "[Player]\r\nName=tester\r\n[Network]\r\nIPAddress=10.0.0.1\r\n";
  test::write_text(game_.sub("UserData/save.dat"), save);
  test::write_text(game_.sub("Data/UserData/profile.dat"), "profile");
  test::write_text(game_.sub("Kex2Config.ini"), player_config);

  publish(r2, "1.0.2", "r2", c.schema, c.slots);
  p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(without_progress(p.out),
                        "POINTER_VERSION=1.0.2-r2\nPOINTER_REVISION=r2\nUPDATE_AVAILABLE=1\nCHANNEL=simple-full\n"
                        "LOCAL_EXE_VERSION=1.0.1.0\nLOCAL_REVISION=r1\nUPDATING\n"
                        "STAGE=4 100.00% 正在暂存共享资源和当前平台程序并准备切换…\n"
                        "STAGE=6 100.00% 安装完成，可以启动游戏\nSUCCESS\n"))
      << p.out;
  expect_release_installed(r2);
  EXPECT_EQ(test::read_text(game_.sub(".update-result.json")),
            R"({"state":"installed","version":"1.0.2","revision":"r2"})");
  EXPECT_EQ(test::read_text(game_.sub("UserData/save.dat")), save);
  EXPECT_EQ(test::read_text(game_.sub("Data/UserData/profile.dat")), "profile");
  EXPECT_EQ(test::read_text(game_.sub("Kex2Config.ini")), player_config);

  // Nothing else appeared among the game's files: no staging or backup leftovers.
  const auto in_r1 = files_under(r1), in_r2 = files_under(r2);
  for (const auto& [rel, data] : files_under(game_.path())) {
    if (launcher_or_player_file(rel)) continue;
    EXPECT_TRUE(in_r2.count(rel) || in_r1.count(rel)) << "unexpected file " << rel;
  }
  // The installed release's packages are gone from the cache.
  for (const auto& [rel, data] : files_under(game_.sub(".launcher-cache"))) {
    EXPECT_FALSE(ends_with(rel, ".zip")) << rel;
  }

  // The next run finds the client current.
  p = launcher(*server);
  EXPECT_EQ(p.exit_code, 0) << p.err;
  EXPECT_TRUE(ends_with(p.out,
                        "UPDATE_AVAILABLE=0\nCHANNEL=simple-full\nLOCAL_EXE_VERSION=1.0.2.0\n"
                        "LOCAL_REVISION=r2\nUP_TO_DATE\n"))
      << p.out;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ClientUpdateE2E,
    testing::Values(
        LayoutCase{"OneSharedPackage", 2, {}},
        LayoutCase{"ThreeSlots", 3, {{"base", {"Data/"}}, {"world", {"Map/", "Sound/"}}, {"text", {"Localization/"}}}}),
    [](const testing::TestParamInfo<LayoutCase>& row) { return std::string(row.param.name); });

// A run cut short by its byte limit keeps what it fetched; the next run takes only the rest.
TEST_F(UpdateE2E, StoppedRunResumesWithFewerBytes) {
  // The first run gets a slow server, so the limit is reached while every chunk is still
  // in flight: nginx sends a chunk's first 16 KiB at once and the rest (48 KiB at least)
  // over seconds. The second run gets a fast server with a log of its own.
  auto slow = serve("location /simple/releases/ { limit_rate 16k; }");
  auto fast = serve();
  const std::string r1 = sample(1);
  publish(r1, "1.0.1", "r1", 2, {}, 4 * kChunkSize);
  const int64_t full = bytes_under(channel_.sub("simple/releases"));

  test::ProgramResult p = launcher(*slow, {"--stop-after-bytes", std::to_string(full / 8)});
  EXPECT_EQ(p.exit_code, 2) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, std::string("FAILED\n") + kCancelled + "\n")) << p.out;
  EXPECT_FALSE(exists(game_.sub("Client.exe")));
  EXPECT_FALSE(exists(game_.sub(".update-result.json")));

  p = launcher(*fast);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "SUCCESS\n")) << p.out;
  expect_release_installed(r1);

  // A check-only run afterwards: once nginx has logged its pointer request, every request
  // of the run before it is in the log too.
  ASSERT_EQ(launcher(*fast, {"--check-only"}).exit_code, 0);
  std::vector<test::AccessEntry> log;
  for (int i = 0; i < 100; ++i) {
    log = fast->access_log();
    int pointers = 0;
    for (const auto& e : log) pointers += e.path == "/simple/latest.json";
    if (pointers >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int64_t resumed = chunk_bytes_served(log);
  EXPECT_GT(resumed, 0) << "the first run fetched everything: the limit did not stop it early";
  EXPECT_LT(resumed, full) << "the second run fetched the whole release again";
  // Chunks cut off in the middle are continued, not fetched again from their start.
  int continued = 0;
  for (const auto& e : log) continued += e.status == 206 && e.range.rfind("bytes=0-", 0) != 0;
  EXPECT_GT(continued, 0);
}

// A package whose chunks the zip reader cannot open is taken again from the channel by the
// next run; the chunks of the packages that were fine stay and are not fetched again.
TEST_F(UpdateE2E, APackageThatCannotBeOpenedIsFetchedAfreshAlone) {
  auto server = serve();
  const std::string r1 = sample(1);
  publish(r1, "1.0.1", "r1");

  // A chunk of the right size under the name of the platform package's last chunk (the
  // one holding the zip's end record), with other bytes: what a damaged cache holds.
  const auto shared = chunk_files("shared");
  const auto platform = chunk_files("win-x64");
  ASSERT_FALSE(shared.empty());
  ASSERT_FALSE(platform.empty());
  const std::string planted = game_.sub(".launcher-cache/simple-win-x64-" + platform.back().sha256 + ".part");
  const std::string last_file = platform.back().path;
  test::write_text(planted, std::string(static_cast<size_t>(platform.back().bytes), 'z'));

  test::ProgramResult p = launcher(*server);
  EXPECT_EQ(p.exit_code, 2) << p.out << p.err;
  EXPECT_NE(p.out.find("FAILED\n无法打开安装包 simple-win-x64-1.0.1-r1.zip ("), std::string::npos) << p.out;
  EXPECT_FALSE(exists(game_.sub("Client.exe")));
  size_t shared_cached = 0;
  for (const auto& [rel, data] : files_under(game_.sub(".launcher-cache"))) {
    EXPECT_EQ(rel.rfind("simple-win-x64-", 0), std::string::npos) << rel << " of the unreadable package stayed";
    shared_cached += rel.rfind("simple-shared-", 0) == 0;
  }
  EXPECT_GT(shared_cached, 0u);

  p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  expect_release_installed(r1);
  // Once nginx has logged the second run's last chunk, it has logged every request.
  std::map<std::string, int> served;
  for (int i = 0; i < 100 && served[last_file] == 0; ++i) {
    served.clear();
    for (const auto& e : server->access_log()) served[e.path] += e.method == "GET" && e.status / 100 == 2;
    if (served[last_file] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(served[last_file], 1);
  for (const ChunkFile& c : platform) {
    if (c.path != last_file) {
      EXPECT_EQ(served[c.path], 2) << c.path;
    }
  }
  for (const ChunkFile& c : shared) EXPECT_EQ(served[c.path], 1) << c.path;
}

// The shared package is staged while the platform package still downloads; a launcher
// killed then leaves the installed release as it was, and the next run installs the new one
// from what the first left in the cache.
TEST_F(UpdateE2E, KilledWhileStagingDuringTheDownloadKeepsTheOldRelease) {
  auto fast = serve();
  const std::string r1 = sample(1), r2 = sample(2);
  publish(r1, "1.0.1", "r1");
  ASSERT_EQ(launcher(*fast).exit_code, 0);
  const auto before = files_under(game_.path());

  publish(r2, "1.0.2", "r2");
  // The platform package trickles; the shared package comes at once.
  std::string slow_platform;
  for (const ChunkFile& c : chunk_files("win-x64")) slow_platform += "location = " + c.path + " { limit_rate 1; }\n";
  auto slow = serve(slow_platform);
  {
    LauncherProcess p = start_launcher(*slow, {}, launcher_env());
    const std::string stage = game_.sub(".native-update/stage");
    bool staged = false;
    for (int i = 0; i < 400 && !staged && p.running(); ++i) {
      staged = exists(stage) && bytes_under(stage) > 0;
      if (!staged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(staged) << "nothing was staged while the platform package downloaded";
    p.stop();  // SIGKILL
  }
  // The game's files, that is: the cache and the staging area are the launcher's work.
  auto game_files = [&](std::map<std::string, std::string> files) {
    std::erase_if(files, [](const auto& f) {
      return f.first.rfind(".native-update/", 0) == 0 || f.first.rfind(".launcher-cache/", 0) == 0;
    });
    return files;
  };
  EXPECT_TRUE(game_files(files_under(game_.path())) == game_files(before)) << "the installed release changed";

  test::ProgramResult p = launcher(*fast);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  expect_release_installed(r2);
  EXPECT_FALSE(exists(game_.sub(".native-update")));
}

// ".launcher.lock" keeps a second launcher out of a directory being updated.
// A person at a terminal reads the run, not its protocol: one updating line with the limit
// beside the speed, and the result. The limit of the settings holds the whole run (the
// packages fetched by several workers at once); the command line's wins over it.
TEST_F(UpdateE2E, HumanProgressShowsTheRunAndTheLimitHoldsIt) {
  auto server = serve();
  constexpr int64_t kLimit = 1 << 20;
  test::write_text(bin_.sub("KexLauncher.settings.json"),
                   "{\"caFile\":\"" + server->ca_file() + "\",\"maxDownloadRate\":" + std::to_string(kLimit) + "}");
  const std::string r1 = sample(1);
  publish(r1, "1.0.1", "r1");
  const int64_t full = bytes_under(channel_.sub("simple/releases"));

  const auto t0 = std::chrono::steady_clock::now();
  test::ProgramResult p = launcher(*server, {"--progress=human"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  expect_release_installed(r1);
  EXPECT_NE(p.out.find("\r下载 ["), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("（限速 1.0 MB/s）"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\n更新完成 (1.0.1"), std::string::npos) << p.out;
  EXPECT_TRUE(ends_with(p.out, ")\n")) << p.out;
  for (const char* protocol : {"LAUNCHER_VERSION=", "CHECKING", "UPDATING", "PROGRESS ", "STAGE=", "SUCCESS"}) {
    EXPECT_EQ(p.out.find(protocol), std::string::npos) << protocol << " in " << p.out;
  }
  // Never faster than the limit (less its first tenth of a second); slower is the machine's.
  EXPECT_GT(seconds, 0.8 * static_cast<double>(full) / kLimit);

  publish(sample(2), "1.0.2", "r2");
  p = launcher(*server, {"--progress=human", "--limit-rate", "0"});
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_EQ(p.out.find("限速"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\n更新完成 (1.0.2"), std::string::npos) << p.out;
}

TEST_F(UpdateE2E, SecondLauncherOnABusyDirectoryIsRefused) {
  // The first launcher's chunks trickle in far slower than this test runs, so it is
  // certainly still updating when the second one starts.
  auto crawl = serve("location /simple/releases/ { limit_rate 1k; }");
  auto fast = serve();
  const std::string r1 = sample(1);
  publish(r1, "1.0.1", "r1");

  LauncherProcess first = start_launcher(*crawl, {}, launcher_env());
  const std::string first_out = run_output(runs_, "out");
  // The download cache is made right after the lock is taken.
  for (int i = 0; i < 400 && !exists(game_.sub(".launcher-cache")); ++i) {
    ASSERT_TRUE(first.running()) << test::read_text(first_out);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(exists(game_.sub(".launcher-cache"))) << test::read_text(first_out);

  test::ProgramResult second = launcher(*fast);
  ASSERT_TRUE(first.running()) << "the first launcher ended before the second one ran:\n" << test::read_text(first_out);
  EXPECT_EQ(second.exit_code, 2) << second.out << second.err;
  EXPECT_TRUE(ends_with(second.out, std::string("UPDATING\nFAILED\n") + kDirectoryBusy + "\n")) << second.out;

  // Once the first launcher is gone, its lock file stays behind and blocks nothing.
  first.stop();
  EXPECT_TRUE(exists(game_.sub(".launcher.lock")));
  test::ProgramResult third = launcher(*fast);
  EXPECT_EQ(third.exit_code, 0) << third.out << third.err;
  EXPECT_TRUE(ends_with(third.out, "SUCCESS\n")) << third.out;
  expect_release_installed(r1);
}

// ---------------------------------------------------------------------------------------
// The launcher's own update

class SelfUpdateE2E : public UpdateE2E {
 protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    original_ = read_bytes(exe_);
    fake_ = read_bytes(KEX_FAKE_LAUNCHER_BIN);
    server_ = serve();
    publish(sample(1, 256 << 10, 8), "1.0.1", "r1");
    publish_launcher();
  }

  // The fake program as launcher release 2.4.3 for this flavor and platform.
  void publish_launcher() {
    publisher::LauncherPublishOptions o;
    o.channelDir = channel_.path();
    o.launcherFile = KEX_FAKE_LAUNCHER_BIN;
    o.version = "2.4.3";
    o.flavor = "zu";
    o.platform = "linux-x64";
    publisher::PublishStats stats;
    std::string err;
    if (!publisher::publish_launcher(o, &stats, &err)) throw std::runtime_error("publish-launcher: " + err);
  }

  // Runs fn on the pointer's linux-x64 launcher entry and writes the pointer back.
  void edit_launcher_entry(const std::function<void(cJSON*)>& fn) {
    const std::string path = channel_.sub(publisher::kPointerPath);
    cJSON* doc = cJSON_Parse(read_bytes(path).c_str());
    if (!doc) throw std::runtime_error("pointer does not parse");
    cJSON* entry = doc;
    for (const char* key : {"launchers", "flavors", "zu", "platforms", "linux-x64"}) {
      entry = cJSON_GetObjectItem(entry, key);
    }
    if (!entry) throw std::runtime_error("no linux-x64 launcher in the pointer");
    fn(entry);
    char* text = cJSON_PrintUnformatted(doc);
    test::write_text(path, text);
    cJSON_free(text);
    cJSON_Delete(doc);
  }

  // Replaces the published launcher package by zip, with digests that match it, so only
  // the launcher's checks of the contents can refuse it.
  void publish_launcher_zip(const std::string& zip_path, int64_t install_bytes) {
    const std::string zip = read_bytes(zip_path);
    char digest[SHA256_HEX_SIZE];
    sha256_hex_of_buffer(zip.data(), zip.size(), digest);
    const std::string rel = publisher::release_chunk_path(digest);
    test::write_text(channel_.sub(rel), zip);
    edit_launcher_entry([&](cJSON* entry) {
      cJSON* chunk = cJSON_CreateObject();
      cJSON_AddStringToObject(chunk, "file", rel.c_str());
      cJSON_AddNumberToObject(chunk, "bytes", static_cast<double>(zip.size()));
      cJSON_AddStringToObject(chunk, "sha256", digest);
      cJSON* chunks = cJSON_CreateArray();
      cJSON_AddItemToArray(chunks, chunk);
      cJSON_ReplaceItemInObject(entry, "chunks", chunks);
      cJSON_ReplaceItemInObject(entry, "bytes", cJSON_CreateNumber(static_cast<double>(zip.size())));
      cJSON_ReplaceItemInObject(entry, "installBytes", cJSON_CreateNumber(static_cast<double>(install_bytes)));
    });
  }

  // The lines of the self-update itself: its stages after the download and its verdict.
  static std::vector<std::string> self_update_lines(const std::string& out) {
    std::vector<std::string> kept;
    for (const std::string& line : lines_of(out)) {
      if (line.rfind("LAUNCHER_UPDATING", 0) == 0 || line.rfind("LAUNCHER_SELF", 0) == 0 ||
          line.rfind("STAGE=4 ", 0) == 0 || line.rfind("STAGE=5 ", 0) == 0 || line.rfind("STAGE=6 ", 0) == 0 ||
          line == "UPDATING" || line == "FAILED") {
        kept.push_back(line);
      }
    }
    return kept;
  }

  std::string original_, fake_;
  std::unique_ptr<test::NginxServer> server_;
};

TEST_F(SelfUpdateE2E, WithoutRelaunchSwapsTheProgramAndStartsNothing) {
  test::ProgramResult p = launcher(*server_, {"--no-relaunch"});
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("LAUNCHER_UPDATE_AVAILABLE=1\nLAUNCHER_TARGET_VERSION=2.4.3\n"), std::string::npos) << p.out;
  const std::vector<std::string> expected = {
      "LAUNCHER_UPDATING",
      "STAGE=4 100.00% 正在校验并替换启动器…",
      "STAGE=5 100.00% 正在原子切换并重启启动器…",
      "STAGE=6 100.00% 启动器更新完成，正在重启…",
      "LAUNCHER_SELF_UPDATED",
  };
  EXPECT_EQ(self_update_lines(p.out), expected) << p.out;
  EXPECT_TRUE(ends_with(p.out, "LAUNCHER_SELF_UPDATED\n")) << p.out;

  EXPECT_TRUE(read_bytes(exe_) == fake_) << "the executable is not the published program";
  EXPECT_EQ(::access(exe_.c_str(), X_OK), 0) << "the new program is not executable";
  EXPECT_TRUE(read_bytes(exe_ + ".old") == original_) << "the old program is not kept as .old";
  EXPECT_FALSE(exists(exe_ + ".new"));
  EXPECT_FALSE(exists(report_path())) << "a program was started";
  EXPECT_FALSE(exists(game_.sub("Client.exe"))) << "the client was updated by the old launcher";
}

TEST_F(SelfUpdateE2E, RelaunchStartsTheNewProgramWithTheSameArguments) {
  test::ProgramResult p = launcher(*server_);
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "STAGE=6 100.00% 启动器更新完成，正在重启…\nLAUNCHER_SELF_UPDATED\n")) << p.out;
  EXPECT_TRUE(read_bytes(exe_) == fake_);

  // The new program shares the old one's output, so it has normally written its report by
  // the time the old one's output is closed; allow for a slow start all the same.
  for (int i = 0; i < 200 && !exists(report_path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string expected = "2.4.3\n" + exe_ + "\n--headless\n--root\n" + game_.path() + "\n--source\n" +
                               server_->base_url() + "\n--no-self-update\n";
  EXPECT_EQ(test::read_text(report_path()), expected);
}

TEST_F(SelfUpdateE2E, RelaunchLineTooLongPutsTheOldProgramBack) {
  // Earlier "--source" values that the last one overrides still have to travel to the new
  // program, and cannot: a Windows command line holds 8191 bytes. Each value is within the
  // 255 bytes an option takes.
  std::vector<std::string> args;
  for (int i = 0; i < 40; ++i) {
    args.push_back("--source");
    args.push_back(std::string(250, 'a'));
  }
  args.push_back("--source");
  args.push_back(server_->base_url());
  test::ProgramResult p = launcher(*server_, args);
  EXPECT_EQ(p.exit_code, 3) << p.out << p.err;
  const std::vector<std::string> lines = lines_of(p.out);
  ASSERT_GE(lines.size(), 2u) << p.out;
  EXPECT_EQ(lines[lines.size() - 2], "FAILED") << p.out;
  EXPECT_EQ(lines.back(), "重启参数过长，已恢复原启动器");
  EXPECT_TRUE(read_bytes(exe_) == original_) << "the old program is not back";
  EXPECT_EQ(::access(exe_.c_str(), X_OK), 0);
  EXPECT_FALSE(exists(exe_ + ".new"));
  EXPECT_FALSE(exists(exe_ + ".old"));
  EXPECT_FALSE(exists(report_path())) << "a program was started";
}

TEST_F(SelfUpdateE2E, DamagedPackageLeavesTheRunningProgramAlone) {
  // The fake program built for another machine: still an ELF file of the right size.
  std::string foreign = fake_;
  foreign[18] = '\xb7';  // e_machine: AArch64
  foreign[19] = '\0';

  struct Row {
    const char* name;
    std::function<void()> damage;
    const char* message;
  };
  const Row rows[] = {
      {"chunk bytes changed on the server",
       [&] {
         std::string chunk_rel;
         edit_launcher_entry([&](cJSON* entry) {
           chunk_rel =
               cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(entry, "chunks"), 0), "file")->valuestring;
         });
         std::string bytes = read_bytes(channel_.sub(chunk_rel));
         bytes[bytes.size() / 2] ^= 0x20;
         test::write_text(channel_.sub(chunk_rel), bytes);
       },
       "分块下载失败（状态 -12）"},
      {"program for another machine",
       [&] {
         test::ZipBuilder().file("KexLauncher", foreign).write(work_.sub("foreign.zip"));
         publish_launcher_zip(work_.sub("foreign.zip"), static_cast<int64_t>(foreign.size()));
       },
       "新版启动器文件校验失败"},
      {"a second entry beside the program",
       [&] {
         test::ZipBuilder().file("KexLauncher", fake_).file("readme.txt", "hello").write(work_.sub("two.zip"));
         publish_launcher_zip(work_.sub("two.zip"), static_cast<int64_t>(fake_.size()) + 5);
       },
       "启动器更新包内容不合法"},
      // Whatever another account can put there is what the launcher would run.
      {"cache directory writable by others",
       [&] {
         const std::string cache = tmp_.sub("cache directory writable by others/KexLauncher-selfupdate-cache");
         ASSERT_TRUE(fs_make_dirs(cache.c_str()));
         ASSERT_EQ(::chmod(cache.c_str(), 01777), 0);
       },
       "启动器更新缓存目录不属于当前用户或可被他人写入，已拒绝使用"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    publish_launcher();  // a sound release first; the row damages it
    r.damage();
    // A cache of its own per row: a package cached by an earlier row must not stand in
    // for the damaged one.
    const std::string tmp = tmp_.sub(r.name);
    ASSERT_TRUE(fs_make_dirs(tmp.c_str()));

    test::ProgramResult p = launcher(*server_, {"--no-relaunch"}, launcher_env(tmp));
    EXPECT_EQ(p.exit_code, 3) << p.out << p.err;
    const std::vector<std::string> lines = lines_of(p.out);
    ASSERT_GE(lines.size(), 2u) << p.out;
    EXPECT_EQ(lines[lines.size() - 2], "FAILED") << p.out;
    EXPECT_EQ(lines.back(), r.message);
    EXPECT_NE(p.out.find("LAUNCHER_UPDATING\n"), std::string::npos) << p.out;
    EXPECT_EQ(p.out.find("LAUNCHER_SELF_UPDATED"), std::string::npos) << p.out;

    EXPECT_TRUE(read_bytes(exe_) == original_) << "the running program was changed";
    EXPECT_EQ(::access(exe_.c_str(), X_OK), 0);
    EXPECT_FALSE(exists(exe_ + ".new"));
    EXPECT_FALSE(exists(exe_ + ".old"));
    EXPECT_FALSE(exists(report_path()));
    const std::string cache = tmp + "/KexLauncher-selfupdate-cache";
    if (exists(cache)) {
      for (const auto& [rel, data] : files_under(cache)) {
        EXPECT_FALSE(ends_with(rel, ".zip")) << rel;
      }
    }
  }
}

// Gives a zip a comment of filler bytes so that it has exactly size bytes.
void pad_zip_to(const std::string& path, size_t size) {
  std::string zip = read_bytes(path);
  const size_t eocd = zip.size() - 22;  // written without a comment
  ASSERT_EQ(zip.compare(eocd, 4, "PK\x05\x06"), 0);
  ASSERT_LE(zip.size(), size);
  const size_t pad = size - zip.size();
  ASSERT_LE(pad, 65535u);
  zip[eocd + 20] = static_cast<char>(pad & 0xff);
  zip[eocd + 21] = static_cast<char>(pad >> 8);
  zip.append(pad, 'x');
  test::write_text(path, zip);
}

// A zip or chunk of the published size found in the cache is not the published one for
// that: another program must never be installed from it. The package is downloaded again
// and the published program installed.
TEST_F(SelfUpdateE2E, CachedFilesOfThePublishedSizeAreNotTrustedForIt) {
  // The published package has room in a comment, so a zip of another program, which
  // compresses to about the same size, can be brought to its exact size.
  const std::string published = work_.sub("published.zip");
  test::ZipBuilder().file("KexLauncher", fake_).write(published);
  pad_zip_to(published, read_bytes(published).size() + 4096);
  publish_launcher_zip(published, static_cast<int64_t>(fake_.size()));
  const std::string published_bytes = read_bytes(published);
  char digest[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(published_bytes.data(), published_bytes.size(), digest);

  // Another program that passes every check of the contents.
  std::string planted_program = fake_;
  planted_program[planted_program.size() - 1] ^= 0x55;
  const std::string planted = work_.sub("planted.zip");
  test::ZipBuilder().file("KexLauncher", planted_program).write(planted);
  pad_zip_to(planted, published_bytes.size());

  struct Row {
    const char* name;
    const char* cached_name;
  };
  const Row rows[] = {
      {"zip", "simple-launcher-linux-x64-2.4.3.zip"},
      {"chunk", nullptr},  // named by the published chunk digest
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string cache_home = tmp_.sub(r.name);
    const std::string cache = cache_home + "/KexLauncher-selfupdate-cache";
    ASSERT_TRUE(fs_make_dirs(cache.c_str()));
    ASSERT_EQ(::chmod(cache.c_str(), 0700), 0);
    const std::string cached =
        cache + "/" + (r.cached_name ? std::string(r.cached_name) : "simple-launcher-linux-x64-" + std::string(digest) + ".part");
    test::write_text(cached, read_bytes(planted));

    test::ProgramResult p = launcher(*server_, {"--no-relaunch"}, launcher_env(cache_home));
    EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
    EXPECT_TRUE(read_bytes(exe_) == fake_) << "the launcher is not the published program";
    EXPECT_FALSE(read_bytes(exe_) == planted_program) << "the planted program was installed";

    // Back to the old launcher for the next row.
    test::write_text(exe_, original_);
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    fs_remove_file((exe_ + ".old").c_str());
  }
}

}  // namespace
}  // namespace kex
