// Checking and repairing an installed client on a file-level channel, driven through the
// real programs: the Linux launcher and the Windows launcher under Wine, against nginx, whose
// access log tells what travelled (shared files and their chunks are stored by digest, so a
// requested path names the very bytes fetched).
//
// The Windows rows are skipped without a Windows build, unless KEX_REQUIRE_WINDOWS_TESTS=1.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/publish.h"
#include "sample_client/sample_client.h"
#include "support/launcher_run.h"
#include "support/nginx_server.h"
#include "support/noise.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

namespace stdfs = std::filesystem;
using namespace test::launcher_run;

constexpr int64_t kChunk = 65536;
constexpr char kLarge[] = "Data/big/world.pak";
constexpr char kPointer[] = "/simple/latest.json";

std::string windows_bin(const char* name) { return std::string(KEX_WINDOWS_BIN_DIR) + "/" + name; }

std::string unix_lines(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

// The protocol lines of a run without any progress line.
std::string protocol_lines(const std::string& out) {
  std::string kept;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind("PROGRESS ", 0) == 0 || line.rfind("STAGE=", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

// Writes content over the file at path and gives it back its last-write time to the
// nanosecond: the state cache still vouches for it by size and time.
void overwrite_keeping_time(const std::string& path, const std::string& content) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  test::write_text(path, content);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

enum class Program { kLinux, kWindows };
void PrintTo(Program p, std::ostream* os) { *os << (p == Program::kLinux ? "Linux" : "Windows under Wine"); }

class VerifyE2E : public testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    if (windows() && !exists(windows_bin("KexLauncher.exe"))) {
      const char* require = std::getenv("KEX_REQUIRE_WINDOWS_TESTS");
      if (require != nullptr && std::string(require) == "1") FAIL() << "no Windows build at " << KEX_WINDOWS_BIN_DIR;
      GTEST_SKIP() << "no Windows build at " << KEX_WINDOWS_BIN_DIR;
    }
    const std::string client = work_.sub("client");
    sample::SampleOptions o;
    o.totalBytes = 1 << 20;
    o.fileCount = 24;
    o.changeFraction = 0;
    std::string err;
    if (!sample::write_sample_client(client, o, &err)) throw std::runtime_error("sample client: " + err);
    test::write_text(client + "/" + kLarge, test::noise(16 * kChunk, 7));
    release_ = files_under(client);
    publish("1.0.1", "r1");

    exe_ = bin_.sub(windows() ? "KexLauncher.exe" : "KexLauncher");
    stdfs::copy_file(windows() ? windows_bin("KexLauncher.exe") : std::string(KEX_LAUNCHER_BIN), exe_);
    test::write_text(bin_.sub("KexLauncher.settings.json"),
                     "{\"primaryBaseUrl\":\"https://127.0.0.1:1\",\"fallbackBaseUrl\":\"https://127.0.0.1:1\"}");
    server_ = std::make_unique<test::NginxServer>(channel_.path());
  }

  void publish(const std::string& version, const std::string& revision) {
    publisher::PublishOptions p;
    p.clientDir = work_.sub("client");
    p.channelDir = channel_.path();
    p.version = version;
    p.revision = revision;
    p.schema = 4;
    p.chunkSize = kChunk;
    publisher::PublishStats stats;
    std::string err;
    if (!publisher::publish_client(p, &stats, &err)) throw std::runtime_error("publish: " + err);
  }

  bool windows() const { return GetParam() == Program::kWindows; }

  std::vector<std::string> argv(const test::NginxServer& server, const std::vector<std::string>& extra) const {
    std::vector<std::string> out;
    if (windows()) out.push_back(KEX_WINE_RUN);
    for (const std::string& a : {windows() ? windows_path(exe_) : exe_, std::string("--headless"),
                                 std::string("--root"), windows() ? windows_path(game_.path()) : game_.path(),
                                 std::string("--source"), server.base_url_http(), std::string("--no-self-update")}) {
      out.push_back(a);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  std::string output(const char* stream) const { return work_.sub("run" + std::to_string(runs_) + "." + stream); }

  test::ProgramResult run(const std::vector<std::string>& extra = {}) { return run_on(*server_, extra); }

  test::ProgramResult run_on(const test::NginxServer& server, const std::vector<std::string>& extra) {
    ++runs_;
    ++runs_on_[&server];
    test::ProgramResult r;
    {
      LauncherProcess p(argv(server, extra), {"XDG_CACHE_HOME=" + state_.path()}, output("out"), output("err"));
      r.exit_code = p.wait();
    }
    r.out = unix_lines(test::read_text(output("out")));
    r.err = unix_lines(test::read_text(output("err")));
    return r;
  }

  // What the server logged for every run so far: nginx logs a request once it is done with
  // it, so a check-only run goes last, and once its pointer request is in the log every
  // request before it is too.
  std::vector<test::AccessEntry> settled_log() {
    EXPECT_EQ(run({"--check-only"}).exit_code, 0);
    std::vector<test::AccessEntry> log;
    for (int i = 0; i < 200; ++i) {
      log = server_->access_log();
      int pointers = 0;
      for (const auto& e : log) pointers += e.path == kPointer;
      if (pointers >= runs_on_[server_.get()]) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return log;
  }

  // Every file of the release holds its bytes in the game directory.
  void expect_release_exact() {
    for (const auto& [rel, data] : release_) {
      const std::string path = game_.sub(rel);
      ASSERT_TRUE(exists(path)) << rel << " missing";
      EXPECT_TRUE(read_bytes(path) == data) << rel << " differs";
    }
  }

  // The channel paths of the manifest's assets (whole files, chunks, piece indexes), each
  // with the files it is an asset of.
  std::map<std::string, std::set<std::string>> asset_owners() const {
    using Doc = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
    const Doc pointer(cJSON_Parse(read_bytes(channel_.sub(publisher::kPointerPath)).c_str()), &cJSON_Delete);
    const char* manifest =
        cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(pointer.get(), "sharedFiles"), "manifest"));
    if (!manifest) throw std::runtime_error("no manifest in the pointer");
    const Doc doc(cJSON_Parse(read_bytes(channel_.sub(manifest)).c_str()), &cJSON_Delete);
    std::map<std::string, std::set<std::string>> out;
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, cJSON_GetObjectItem(doc.get(), "files")) {
      const std::string rel = cJSON_GetStringValue(cJSON_GetObjectItem(f, "path"));
      auto own = [&](const cJSON* holder) {
        if (const char* file = cJSON_GetStringValue(cJSON_GetObjectItem(holder, "file"))) {
          out["/" + std::string(file)].insert(rel);
        }
      };
      own(f);
      own(cJSON_GetObjectItem(f, "pieces"));
      const cJSON* c = nullptr;
      cJSON_ArrayForEach(c, cJSON_GetObjectItem(f, "chunks")) own(c);
    }
    return out;
  }

  // The shared files of the release that travel whole (a chunk or less, not empty).
  std::vector<std::string> small_shared_files() const {
    std::vector<std::string> out;
    for (const auto& [rel, data] : release_) {
      if (rel.rfind("Data/", 0) == 0 && !data.empty() && static_cast<int64_t>(data.size()) <= kChunk) {
        out.push_back(rel);
      }
    }
    return out;
  }

  test::TempDir work_, channel_, game_, bin_, state_;
  std::string exe_;
  std::map<std::string, std::string> release_;
  std::unique_ptr<test::NginxServer> server_;
  int runs_ = 0;
  std::map<const test::NginxServer*, int> runs_on_;
};

// A damaged installation is found, repaired byte-exact with only the damaged files
// travelling, and the player's own files and files the release does not list stay as they
// were; an intact one is reported intact.
TEST_P(VerifyE2E, FindsAndRepairsOnlyWhatIsDamaged) {
  ASSERT_EQ(run().exit_code, 0);
  // The player's save and a file of a mod: neither is the release's.
  test::write_text(game_.sub("UserData/save.dat"), "level 12");
  test::write_text(game_.sub("Data/mods/extra.pak"), "not from the channel");
  const auto untouched = [&] {
    std::map<std::string, std::string> out;
    for (const char* rel : {"UserData/save.dat", "Data/mods/extra.pak", "Kex2Config.ini"}) {
      if (exists(game_.sub(rel))) out[rel] = read_bytes(game_.sub(rel));
    }
    return out;
  };
  const auto before = untouched();

  test::ProgramResult r = run({"--verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(ends_with(protocol_lines(r.out), "VERIFYING\nVERIFY_OK\n")) << r.out;

  const std::vector<std::string> small = small_shared_files();
  ASSERT_GE(small.size(), 2u);
  struct Row {
    const char* name;
    std::string path;
    std::function<void(const std::string& abs, const std::string& data)> damage;
  };
  const Row rows[] = {
      {"a byte flipped, time kept", small[0],
       [](const std::string& abs, std::string data) {
         data[data.size() / 2] ^= 0x20;
         overwrite_keeping_time(abs, data);
       }},
      {"deleted", small[1], [](const std::string& abs, const std::string&) { stdfs::remove(abs); }},
      {"large file truncated", kLarge,
       [](const std::string& abs, const std::string& data) { test::write_text(abs, data.substr(0, data.size() / 3)); }},
  };
  std::set<std::string> damaged;
  int64_t damaged_bytes = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string& data = release_.at(row.path);
    row.damage(game_.sub(row.path), data);
    damaged.insert(row.path);
    damaged_bytes += static_cast<int64_t>(data.size());
  }

  size_t mark = settled_log().size();
  r = run({"--verify"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  std::set<std::string> reported;
  for (const std::string& line : lines_of(r.out)) {
    if (line.rfind("DAMAGED=", 0) == 0) reported.insert(line.substr(8));
  }
  EXPECT_EQ(reported, damaged);
  EXPECT_TRUE(ends_with(r.out, "VERIFY_DAMAGED=3 BYTES=" + std::to_string(damaged_bytes) + "\n")) << r.out;
  const std::vector<test::AccessEntry> verify_log = settled_log();
  for (size_t i = mark; i < verify_log.size(); ++i) {
    EXPECT_NE(verify_log[i].path.rfind("/simple/assets/", 0), 0u) << "the check fetched " << verify_log[i].path;
  }

  mark = settled_log().size();
  r = run({"--repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string lines = protocol_lines(r.out);
  EXPECT_NE(lines.find("VERIFY_DAMAGED=3 BYTES=" + std::to_string(damaged_bytes) + "\nREPAIRING\n"),
            std::string::npos)
      << lines;
  EXPECT_TRUE(ends_with(lines, "REPAIRING\nSUCCESS\n")) << lines;
  expect_release_exact();
  EXPECT_EQ(untouched(), before);

  // Only assets of the damaged files travelled, at most a tenth more than their bytes; the
  // program package came from the cache, where the install left its chunks.
  const std::map<std::string, std::set<std::string>> owners = asset_owners();
  const std::vector<test::AccessEntry> log = settled_log();
  int64_t asset_bytes = 0;
  for (size_t i = mark; i < log.size(); ++i) {
    const test::AccessEntry& e = log[i];
    EXPECT_NE(e.path.rfind("/simple/releases/", 0), 0u) << "program package fetched again: " << e.path;
    if (e.path.rfind("/simple/assets/", 0) != 0) continue;
    asset_bytes += e.body_bytes;
    bool of_damaged = false;
    if (owners.count(e.path)) {
      for (const std::string& rel : owners.at(e.path)) of_damaged = of_damaged || damaged.count(rel);
    }
    EXPECT_TRUE(of_damaged) << e.path << " is no asset of a damaged file";
  }
  EXPECT_GT(asset_bytes, 0);
  EXPECT_LE(asset_bytes, damaged_bytes * 11 / 10);

  r = run({"--verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(ends_with(protocol_lines(r.out), "VERIFYING\nVERIFY_OK\n")) << r.out;

  // Once the channel has moved on, the installed release is no longer described there: the
  // player is told to update instead, and nothing changes.
  publish("1.0.2", "r2");
  const auto installed = files_under(game_.path());
  for (const char* option : {"--verify", "--repair"}) {
    r = run({option});
    EXPECT_EQ(r.exit_code, 2) << option << r.out << r.err;
    EXPECT_TRUE(ends_with(r.out, "VERIFYING\nFAILED\n已安装的客户端不是更新通道的当前版本，请先更新客户端\n"))
        << option << r.out;
  }
  EXPECT_TRUE(files_under(game_.path()) == installed);
}

// A repair killed while it downloads leaves the installation as it was; the next one
// finishes it byte-exact.
TEST_P(VerifyE2E, KilledRepairIsFinishedByTheNextOne) {
  if (windows()) GTEST_SKIP() << "killing the program under Wine is left to the Linux row";
  ASSERT_EQ(run().exit_code, 0);
  const std::string large = release_.at(kLarge);
  test::write_text(game_.sub(kLarge), large.substr(0, large.size() / 4));
  const std::string deleted = small_shared_files().at(0);
  stdfs::remove(game_.sub(deleted));
  const std::map<std::string, std::string> damaged_state = files_under(game_.path());

  // The assets trickle, so the repair is surely still downloading when it is killed.
  test::NginxServer crawl(channel_.path(), test::NginxOptions{"location /simple/assets/ { limit_rate 4k; }"});
  const std::string cache = game_.sub(".launcher-cache");
  {
    ++runs_;
    LauncherProcess p(argv(crawl, {"--repair"}), {"XDG_CACHE_HOME=" + state_.path()}, output("out"), output("err"));
    bool downloading = false;
    for (int i = 0; i < 600 && !downloading && p.running(); ++i) {
      downloading = test::read_text(output("out")).find("PROGRESS ") != std::string::npos &&
                    (bytes_under(cache + "/s4-stage") > 0 || bytes_under(cache + "/s4-chunks") > 0);
      if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(downloading) << test::read_text(output("out"));
    p.stop();  // SIGKILL
  }
  // The game's files, that is: the cache is the launcher's work.
  auto game_files = [](std::map<std::string, std::string> files) {
    std::erase_if(files, [](const auto& f) { return f.first.rfind(".launcher-cache/", 0) == 0; });
    return files;
  };
  EXPECT_TRUE(game_files(files_under(game_.path())) == game_files(damaged_state)) << "the killed repair changed files";

  test::ProgramResult r = run({"--repair"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(ends_with(protocol_lines(r.out), "REPAIRING\nSUCCESS\n")) << r.out;
  expect_release_exact();
  EXPECT_FALSE(exists(cache + "/s4-stage"));
}

INSTANTIATE_TEST_SUITE_P(Programs, VerifyE2E, testing::Values(Program::kLinux, Program::kWindows),
                         [](const testing::TestParamInfo<Program>& p) {
                           return p.param == Program::kLinux ? "Linux" : "WindowsUnderWine";
                         });

}  // namespace
}  // namespace kex
