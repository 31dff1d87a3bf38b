// The Windows program, KexLauncher.exe of the Windows build, driven headless under Wine
// against nginx over HTTPS: the check, a first install and an update, a run stopped by its
// byte limit and resumed, and its own update with the relaunch of the new program.
//
// The server's CA is added to the Root store of the Wine prefix by a small tool of the tests
// (kex_trust_ca.exe), so the program verifies the server through the system store like any
// real channel. The prefix is the caller's WINEPREFIX (scripts/test makes one per run).
// Without a Windows build the tests are skipped, unless KEX_REQUIRE_WINDOWS_TESTS=1 says that
// they must run (as in CI).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "install/pe_version.h"
#include "kexchannel/lib/publish.h"
#include "sample_client/sample_client.h"
#include "support/launcher_run.h"
#include "support/nginx_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

namespace stdfs = std::filesystem;
using namespace test::launcher_run;

constexpr char kCancelled[] = "下载已取消，可重试继续";
constexpr int64_t kChunkSize = 65536;

std::string windows_bin(const char* name) { return std::string(KEX_WINDOWS_BIN_DIR) + "/" + name; }

// Windows programs end their lines with "\r\n".
std::string unix_lines(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

class WindowsE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (!exists(windows_bin("KexLauncher.exe"))) {
      const char* require = std::getenv("KEX_REQUIRE_WINDOWS_TESTS");
      if (require != nullptr && std::string(require) == "1") {
        FAIL() << "no Windows build at " << KEX_WINDOWS_BIN_DIR;
      }
      GTEST_SKIP() << "no Windows build at " << KEX_WINDOWS_BIN_DIR;
    }
    exe_ = bin_.sub("KexLauncher.exe");
    stdfs::copy_file(windows_bin("KexLauncher.exe"), exe_);
  }

  std::unique_ptr<test::NginxServer> serve(const std::string& extra = "") {
    auto server = std::make_unique<test::NginxServer>(channel_.path(), test::NginxOptions{extra});
    trust(server->ca_file());
    // The built-in hosts lead nowhere: the channel comes from --source.
    test::write_text(bin_.sub("KexLauncher.settings.json"),
                     "{\"primaryBaseUrl\":\"https://127.0.0.1:1\",\"fallbackBaseUrl\":\"https://127.0.0.1:1\"}");
    return server;
  }

  // Once per test process: every server of the process has its certificate from one CA.
  static void trust(const std::string& ca_file) {
    static std::string trusted;
    if (trusted == ca_file) return;
    test::ProgramResult r = test::run_program({KEX_WINE_RUN, windows_bin("kex_trust_ca.exe"), windows_path(ca_file)});
    if (r.exit_code != 0) throw std::runtime_error("kex_trust_ca failed: " + r.out + r.err);
    trusted = ca_file;
  }

  std::string sample(int release, int64_t bytes = 2 << 20, int files = 20) {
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

  void publish(const std::string& client, const std::string& version, const std::string& revision,
               int64_t chunk_size = kChunkSize, int schema = 2) {
    publisher::PublishOptions o;
    o.clientDir = client;
    o.channelDir = channel_.path();
    o.version = version;
    o.revision = revision;
    o.schema = schema;
    o.chunkSize = chunk_size;
    publisher::PublishStats stats;
    std::string err;
    if (!publisher::publish_client(o, &stats, &err)) throw std::runtime_error("publish: " + err);
  }

  std::vector<std::string> launcher_argv(const test::NginxServer& server, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KEX_WINE_RUN,        windows_path(exe_), "--headless", "--root",
                                     windows_path(game_.path()), "--source",       server.base_url()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Under load Wine now and then fails to start a program at all: it ends at once having
  // printed nothing, where the launcher's first act is to print its version. Such a run is
  // started again, once; a run of the program itself is never repeated.
  test::ProgramResult launcher(const test::NginxServer& server, const std::vector<std::string>& args = {}) {
    test::ProgramResult r = launcher_once(server, args);
    if (r.out.empty() && r.err.empty() && r.exit_code != 0) r = launcher_once(server, args);
    return r;
  }
  test::ProgramResult launcher_once(const test::NginxServer& server, const std::vector<std::string>& args) {
    ++runs_;
    const std::string out = work_.sub("run" + std::to_string(runs_) + ".out");
    const std::string err = work_.sub("run" + std::to_string(runs_) + ".err");
    test::ProgramResult r;
    {
      LauncherProcess p(launcher_argv(server, args), {"KEX_FAKE_LAUNCHER_REPORT=" + windows_path(report_path())}, out,
                        err);
      r.exit_code = p.wait();
    }
    r.out = unix_lines(test::read_text(out));
    r.err = unix_lines(test::read_text(err));
    return r;
  }
  std::string report_path() const { return work_.sub("relaunched.txt"); }

  void expect_release_installed(const std::string& client) {
    for (const auto& [rel, data] : files_under(client)) {
      const std::string path = game_.sub(rel);
      ASSERT_TRUE(exists(path)) << rel << " missing";
      EXPECT_TRUE(read_bytes(path) == data) << rel << " differs";
    }
  }

  test::TempDir work_, channel_, game_, bin_;
  std::string exe_;
  int runs_ = 0;
};

// What Windows shows of the program and needs to run it: a GUI program whose version
// resource says 2.4.2, with its manifest (UTF-8 code page, DPI awareness, no elevation).
TEST_F(WindowsE2E, ProgramCarriesItsVersionAndManifest) {
  const std::string image = read_bytes(exe_);
  uint16_t version[4] = {};
  ASSERT_TRUE(pe_read_fixed_file_version(reinterpret_cast<const uint8_t*>(image.data()), image.size(), version));
  EXPECT_EQ((std::vector<uint16_t>{version[0], version[1], version[2], version[3]}), (std::vector<uint16_t>{2, 4, 2, 0}));
  // The optional header's subsystem: 2 is the GUI subsystem (no console of its own).
  ASSERT_GT(image.size(), 0x40u);
  const uint32_t pe = static_cast<uint8_t>(image[0x3c]) | static_cast<uint8_t>(image[0x3d]) << 8;
  ASSERT_GT(image.size(), pe + 94u);
  EXPECT_EQ(static_cast<uint8_t>(image[pe + 92]) | static_cast<uint8_t>(image[pe + 93]) << 8, 2);
  for (const char* needle : {"<activeCodePage", "UTF-8</activeCodePage>", "PerMonitorV2", "asInvoker"}) {
    EXPECT_NE(image.find(needle), std::string::npos) << needle;
  }
  test::ProgramResult r = test::run_program({KEX_WINE_RUN, windows_path(exe_), "--print-launcher-version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "2.4.2\r\n");
}

TEST_F(WindowsE2E, CheckFirstInstallAndUpdate) {
  auto server = serve();
  const std::string r1 = sample(1), r2 = sample(2);
  publish(r1, "1.0.1", "r1");

  test::ProgramResult p = launcher(*server, {"--check-only"});
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "UPDATE_AVAILABLE=1\nCHANNEL=simple-full\nLOCAL_EXE_VERSION=\nLOCAL_REVISION=\n"))
      << p.out;
  EXPECT_FALSE(exists(game_.sub("Client.exe")));

  p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(without_progress(p.out),
                        "UPDATING\nSTAGE=4 100.00% 正在暂存共享资源和当前平台程序并准备切换…\n"
                        "STAGE=6 100.00% 安装完成，可以启动游戏\nSUCCESS\n"))
      << p.out;
  expect_release_installed(r1);
  EXPECT_EQ(test::read_text(game_.sub(".update-result.json")),
            R"({"state":"installed","version":"1.0.1","revision":"r1"})");

  test::write_text(game_.sub("UserData/save.dat"), "save");
  publish(r2, "1.0.2", "r2");
  p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("LOCAL_EXE_VERSION=1.0.1.0\nLOCAL_REVISION=r1\nUPDATING\n"), std::string::npos) << p.out;
  EXPECT_TRUE(ends_with(p.out, "SUCCESS\n")) << p.out;
  expect_release_installed(r2);
  EXPECT_EQ(test::read_text(game_.sub("UserData/save.dat")), "save");

  p = launcher(*server);
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "LOCAL_EXE_VERSION=1.0.2.0\nLOCAL_REVISION=r2\nUP_TO_DATE\n")) << p.out;
}

// The file-level channel: a patch fetches only the files that differ, and deletes the ones
// the release dropped.
TEST_F(WindowsE2E, FileLevelChannelInstallsThenPatchesOnlyWhatChanged) {
  auto server = serve();
  const std::string r1 = sample(1), r2 = sample(2);
  publish(r1, "1.0.1", "r1", kChunkSize, 4);
  test::ProgramResult p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "SUCCESS\n")) << p.out;
  expect_release_installed(r1);
  EXPECT_TRUE(exists(game_.sub(".simple-files-state.json")));
  // The manifest travelled as the channel's compressed copy, decoded by the program.
  std::string manifest;
  int64_t plain_bytes = 0, gz_bytes = 0;
  for (const auto& [rel, data] : files_under(channel_.sub("simple/manifests"))) {
    if (rel.size() > 3 && rel.compare(rel.size() - 3, 3, ".gz") == 0) {
      gz_bytes = static_cast<int64_t>(data.size());
    } else {
      manifest = "/simple/manifests/" + rel;
      plain_bytes = static_cast<int64_t>(data.size());
    }
  }
  int manifest_requests = 0;
  for (const auto& e : server->access_log()) {
    if (e.path != manifest) continue;
    ++manifest_requests;
    EXPECT_EQ(200, e.status);
    EXPECT_EQ(gz_bytes, e.body_bytes);
  }
  EXPECT_EQ(1, manifest_requests);
  EXPECT_LT(3 * gz_bytes, plain_bytes);

  publish(r2, "1.0.2", "r2", kChunkSize, 4);
  const size_t before = server->access_log().size();
  p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "STAGE=6 100.00% 安装完成，可以启动游戏\nSUCCESS\n")) << p.out;
  expect_release_installed(r2);
  const auto in_r1 = files_under(r1), in_r2 = files_under(r2);
  for (const auto& [rel, data] : in_r1) {
    if (!in_r2.count(rel)) {
      EXPECT_FALSE(exists(game_.sub(rel))) << rel << " was dropped by the release";
    }
  }
  // Only what differs travels: no shared file that both releases hold alike is fetched.
  const auto log = server->access_log();
  int64_t shared_bytes = 0, changed_bytes = 0;
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].path.rfind("/simple/assets/", 0) == 0) shared_bytes += log[i].body_bytes;
  }
  for (const auto& [rel, data] : in_r2) {
    const auto old = in_r1.find(rel);
    if (old == in_r1.end() || old->second != data) changed_bytes += static_cast<int64_t>(data.size());
  }
  EXPECT_GT(shared_bytes, 0);
  EXPECT_LE(shared_bytes, changed_bytes);
}

// A large archive patched with 1 KiB inserted near its start and a small overwrite further
// on: the program rebuilds it from its old copy and fetches only the changed pieces (as byte
// ranges of the channel's chunks) and their indexes, not the archive.
TEST_F(WindowsE2E, AnInsertionIntoALargeFileFetchesOnlyTheChangedPieces) {
  auto server = serve();
  const std::string base = sample(1);
  const std::string c1 = work_.sub("archive-r1"), c2 = work_.sub("archive-r2");
  stdfs::copy(base, c1, stdfs::copy_options::recursive);
  stdfs::copy(base, c2, stdfs::copy_options::recursive);
  const std::string archive_rel = "Data/World.pak";
  std::string archive;
  uint64_t x = 0x243F6A8885A308D3ULL;
  for (int i = 0; i < (6 << 20); ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    archive.push_back(static_cast<char>(x >> 56));
  }
  std::string edited = archive;
  edited.insert(archive.size() / 10, std::string(1024, 'k'));
  edited.replace(edited.size() * 2 / 3, 4096, std::string(4096, 'e'));
  test::write_text(c1 + "/" + archive_rel, archive);
  test::write_text(c2 + "/" + archive_rel, edited);
  // Content cuts at 1 MiB (a few chunks), pieces as the publisher makes them by default.
  publish(c1, "1.0.1", "r1", 1 << 20, 4);
  test::ProgramResult p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  expect_release_installed(c1);

  publish(c2, "1.0.2", "r2", 1 << 20, 4);
  const size_t before = server->access_log().size();
  p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "SUCCESS\n")) << p.out;
  expect_release_installed(c2);
  const auto log = server->access_log();
  int64_t asset_bytes = 0;
  int ranges = 0;
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].path.rfind("/simple/assets/", 0) != 0) continue;
    asset_bytes += log[i].body_bytes;
    if (log[i].status == 206) ++ranges;
  }
  EXPECT_GT(ranges, 0) << "no piece travelled as a byte range";
  // Two changed places cost a few pieces of about 64 KiB each plus the index, far below
  // the archive's 6 MiB or even one of its chunks.
  EXPECT_LT(asset_bytes, 1 << 20) << "of an archive of " << edited.size() << " bytes";
}

TEST_F(WindowsE2E, StoppedRunResumesWithFewerBytes) {
  // Slow chunks, so the byte limit is reached while they are all in flight.
  auto slow = serve("location /simple/releases/ { limit_rate 16k; }");
  auto fast = serve();
  const std::string r1 = sample(1);
  publish(r1, "1.0.1", "r1", 4 * kChunkSize);
  const int64_t full = bytes_under(channel_.sub("simple/releases"));

  test::ProgramResult p = launcher(*slow, {"--stop-after-bytes", std::to_string(full / 8)});
  EXPECT_EQ(p.exit_code, 2) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, std::string("FAILED\n") + kCancelled + "\n")) << p.out;
  EXPECT_FALSE(exists(game_.sub("Client.exe")));

  p = launcher(*fast);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "SUCCESS\n")) << p.out;
  expect_release_installed(r1);
  const int64_t resumed = chunk_bytes_served(fast->access_log());
  EXPECT_GT(resumed, 0);
  EXPECT_LT(resumed, full) << "the second run fetched the whole release again";
}

// A program path of 1023 characters is the longest the launcher's buffer holds whole: the
// launcher still knows its own folder there and reads its settings beside it.
// The WinHTTP side holds the download rate limit over the whole run too, and the person's
// form of the progress reads the same as on Linux.
TEST_F(WindowsE2E, RateLimitHoldsTheRunAndHumanProgressShowsIt) {
  auto server = serve();
  publish(sample(1), "1.0.1", "r1");
  const int64_t full = bytes_under(channel_.sub("simple/releases"));
  constexpr int64_t kLimit = 512 * 1024;

  const auto t0 = std::chrono::steady_clock::now();
  test::ProgramResult p = launcher(*server, {"--limit-rate", "512K", "--progress=human"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  expect_release_installed(sample(1));
  EXPECT_NE(p.out.find("（限速 512 KB/s）"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\n更新完成 (1.0.1"), std::string::npos) << p.out;
  for (const char* protocol : {"LAUNCHER_VERSION=", "PROGRESS ", "STAGE=", "SUCCESS"}) {
    EXPECT_EQ(p.out.find(protocol), std::string::npos) << protocol << " in " << p.out;
  }
  // Never faster than the limit (less its first tenth of a second).
  EXPECT_GT(seconds, 0.8 * static_cast<double>(full) / kLimit);
}

TEST_F(WindowsE2E, ProgramPathOf1023CharactersFindsItsSettings) {
  auto server = serve();
  publish(sample(1, 256 << 10, 8), "1.0.1", "r1");
  const std::string name = "KexLauncher.exe";
  auto json_escaped = [](const std::string& path) {
    std::string out;
    for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  // Folders of at most 200 characters until the Windows form of the path is 1023 long.
  const size_t need = 1023 - (windows_path(bin_.path()).size() + 1 + name.size());
  const size_t folders = (need + 200) / 201;
  std::string dir = bin_.path();
  for (size_t k = 0, left = need - folders; k < folders; ++k) {
    const size_t len = left / (folders - k);
    dir += "/" + std::string(len, static_cast<char>('a' + k));
    left -= len;
  }
  stdfs::create_directories(dir);
  const std::string deep_exe = dir + "/" + name;
  ASSERT_EQ(windows_path(deep_exe).size(), 1023u);
  stdfs::copy_file(exe_, deep_exe);
  test::write_text(dir + "/KexLauncher.settings.json",
                   "{\"primaryBaseUrl\":\"" + server->base_url() + "\",\"fallbackBaseUrl\":\"" + server->base_url() +
                       "\",\"gameRoot\":\"" + json_escaped(windows_path(game_.path())) + "\"}");
  const std::string out = work_.sub("deep.out"), err = work_.sub("deep.err");
  int code = -1;
  {
    LauncherProcess p({KEX_WINE_RUN, windows_path(deep_exe), "--headless", "--check-only"}, {}, out, err);
    code = p.wait();
  }
  const std::string said = unix_lines(test::read_text(out));
  EXPECT_EQ(code, 0) << said << test::read_text(err);
  EXPECT_NE(said.find("\nUPDATE_AVAILABLE=1\n"), std::string::npos) << said;
}

TEST_F(WindowsE2E, SelfUpdateReplacesTheProgramAndRelaunchesIt) {
  auto server = serve();
  publish(sample(1, 256 << 10, 8), "1.0.1", "r1");
  publisher::LauncherPublishOptions o;
  o.channelDir = channel_.path();
  o.launcherFile = windows_bin("fake_new_launcher.exe");
  o.version = "2.4.3";
  o.flavor = "zu";
  o.platform = "win-x64";
  publisher::PublishStats stats;
  std::string err;
  ASSERT_TRUE(publisher::publish_launcher(o, &stats, &err)) << err;
  const std::string original = read_bytes(exe_), fake = read_bytes(windows_bin("fake_new_launcher.exe"));

  test::ProgramResult p = launcher(*server);
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("LAUNCHER_UPDATE_AVAILABLE=1\nLAUNCHER_TARGET_VERSION=2.4.3\n"), std::string::npos) << p.out;
  EXPECT_TRUE(ends_with(p.out, "STAGE=6 100.00% 启动器更新完成，正在重启…\nLAUNCHER_SELF_UPDATED\n")) << p.out;
  EXPECT_TRUE(read_bytes(exe_) == fake) << "the executable is not the published program";
  EXPECT_TRUE(read_bytes(exe_ + ".old") == original || !exists(exe_ + ".old"));
  EXPECT_FALSE(exists(exe_ + ".new"));

  for (int i = 0; i < 400 && !exists(report_path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(unix_lines(test::read_text(report_path())),
            "2.4.3\n" + windows_path(exe_) + "\n--headless\n--root\n" + windows_path(game_.path()) + "\n--source\n" +
                server->base_url() + "\n--no-self-update\n");
}

// A launcher killed between the two renames of its swap leaves no program at its name,
// only "KexLauncher.exe.old" (and "KexLauncher.exe.new" when the new one was not yet in
// place). A start of the old program puts a launcher back at the name: the new one when it
// is there, else itself; and that run does not swap programs from the spare name.
TEST_F(WindowsE2E, AStartOfTheOldProgramAfterAnInterruptedSwapPutsALauncherBack) {
  auto server = serve();
  publish(sample(1, 256 << 10, 8), "1.0.1", "r1");
  publisher::LauncherPublishOptions o;
  o.channelDir = channel_.path();
  o.launcherFile = windows_bin("fake_new_launcher.exe");
  o.version = "2.4.3";
  o.flavor = "zu";
  o.platform = "win-x64";
  publisher::PublishStats stats;
  std::string err;
  ASSERT_TRUE(publisher::publish_launcher(o, &stats, &err)) << err;
  const std::string original = read_bytes(exe_), fake = read_bytes(windows_bin("fake_new_launcher.exe"));
  const std::string kept = exe_;

  struct Row {
    const char* name;
    bool new_program_left;
    const std::string& at_name_after;
  };
  const Row rows[] = {
      {"the new program waits as .new: the swap is finished", true, fake},
      {"no new program: the swap is undone", false, original},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove(kept);
    stdfs::remove(kept + ".new");
    test::write_text(kept + ".old", original);
    if (r.new_program_left) test::write_text(kept + ".new", fake);

    exe_ = kept + ".old";  // the program started is the one under the spare name
    test::ProgramResult p = launcher(*server);
    exe_ = kept;
    EXPECT_EQ(p.out.find("LAUNCHER_UPDATING"), std::string::npos) << p.out;
    EXPECT_TRUE(read_bytes(kept) == r.at_name_after) << "the launcher's name holds the wrong program";
    EXPECT_FALSE(exists(kept + ".new"));
    EXPECT_FALSE(exists(report_path())) << "a program was started";
  }
}

}  // namespace
}  // namespace kex
