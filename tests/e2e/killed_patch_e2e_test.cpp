// A file-level patch whose launcher is killed outright (SIGKILL) at one point of its run,
// then started again on a fast server: the second run must finish the patch byte for byte
// and fetch again only what was in flight when the first one died, at most one unit (a
// file, a chunk or a byte range) per download worker. nginx's access log says what
// travelled: the byte spans of each request of both runs, so what the second run fetched
// of bytes the first one had been sent is counted exactly.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/publish.h"
#include "net/download_attempts.h"
#include "sample_client/sample_client.h"
#include "support/launcher_run.h"
#include "support/nginx_server.h"
#include "support/noise.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "update/update_messages.h"

namespace kex {
namespace {

namespace stdfs = std::filesystem;
using namespace test::launcher_run;
using test::noise;

constexpr char kPointer[] = "/simple/latest.json";
constexpr int64_t kChunk = 65536;
constexpr int64_t kPiece = 16384;
constexpr char kLarge[] = "Data/big/world.pak";

// The bytes of a resource one request was sent: [from, to).
struct Span {
  int64_t from = 0, to = 0;
};

// Every GET of client data (anything but the pointer) that carried bytes, by path.
std::map<std::string, std::vector<Span>> spans_of(const std::vector<test::AccessEntry>& log) {
  std::map<std::string, std::vector<Span>> out;
  for (const auto& e : log) {
    if (e.method != "GET" || e.body_bytes <= 0 || e.path.rfind(kPointer, 0) == 0) continue;
    if (e.status != 200 && e.status != 206) continue;
    int64_t from = 0;
    if (e.status == 206 && e.range.rfind("bytes=", 0) == 0) from = std::stoll(e.range.substr(6));
    out[e.path].push_back({from, from + e.body_bytes});
  }
  return out;
}

int64_t overlap(const Span& a, const std::vector<Span>& others) {
  // Merged first: two earlier requests that covered the same bytes count them once.
  std::vector<Span> sorted = others;
  std::sort(sorted.begin(), sorted.end(), [](const Span& x, const Span& y) { return x.from < y.from; });
  int64_t n = 0, covered_to = a.from;
  for (const Span& s : sorted) {
    const int64_t from = std::max(s.from, covered_to), to = std::min(s.to, a.to);
    if (to > from) {
      n += to - from;
      covered_to = to;
    }
  }
  return n;
}

// What the second run fetched again of what the first one was sent.
struct Refetch {
  int64_t bytes = 0;
  int32_t requests = 0;      // requests of the second run that fetched any of it again
  int64_t largestUnit = 0;   // the largest single request of the second run
};

Refetch refetched(const std::vector<test::AccessEntry>& first, const std::vector<test::AccessEntry>& second) {
  const auto before = spans_of(first);
  Refetch r;
  for (const auto& [path, spans] : spans_of(second)) {
    const auto earlier = before.find(path);
    for (const Span& s : spans) {
      r.largestUnit = std::max(r.largestUnit, s.to - s.from);
      if (earlier == before.end()) continue;
      const int64_t n = overlap(s, earlier->second);
      r.bytes += n;
      r.requests += n > 0;
    }
  }
  return r;
}

// The last "PROGRESS <pct>% <done>/<total> ..." line of an output: done and total, or
// {-1, -1} before the first.
std::pair<int64_t, int64_t> last_progress(const std::string& out) {
  const size_t at = out.rfind("\nPROGRESS ");
  if (at == std::string::npos) return {-1, -1};
  long long done = -1, total = -1;
  if (std::sscanf(out.c_str() + at + 1, "PROGRESS %*f%% %lld/%lld", &done, &total) != 2) return {-1, -1};
  return {done, total};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KilledPatchE2E : public testing::Test {
 protected:
  void SetUp() override {
    exe_ = bin_.sub("KexLauncher");
    stdfs::copy_file(KEX_LAUNCHER_BIN, exe_);

    // Release 2 changes half of several hundred small shared files and, every 128 KiB,
    // a few bytes of a large file whose old copy the player holds: those pieces travel as
    // byte ranges, and the file is rebuilt from them and the old copy's chunks.
    const std::string large = noise(16 << 20, 7);
    std::string patched = large;
    for (size_t at = 5000; at + 512 < patched.size(); at += 128 << 10) patched.replace(at, 512, noise(512, at));
    r1_ = write_client("r1", 1, large);
    r2_ = write_client("r2", 2, patched);

    auto server = serve("");
    publish("r1", "1.0.1", "r1");
    ASSERT_EQ(launcher(*server).exit_code, 0);
    ASSERT_TRUE(read_bytes(game_.sub(kLarge)) == large);
    publish("r2", "1.0.2", "r2");
    manifest_ = manifest_route();
    stdfs::copy(game_.path(), pristine_.sub("game"), stdfs::copy_options::recursive);
    stdfs::copy(state_.path(), pristine_.sub("state"), stdfs::copy_options::recursive);
  }

  std::map<std::string, std::string> write_client(const std::string& name, int release, const std::string& large) {
    const std::string dir = work_.sub(name);
    sample::SampleOptions o;
    o.totalBytes = 6 << 20;
    o.fileCount = 400;
    o.release = release;
    o.changeFraction = 0.5;
    std::string err;
    if (!sample::write_sample_client(dir, o, &err)) throw std::runtime_error("sample client: " + err);
    test::write_text(dir + "/" + kLarge, large);
    return files_under(dir);
  }

  void publish(const std::string& name, const std::string& version, const std::string& revision) {
    publisher::PublishOptions o;
    o.clientDir = work_.sub(name);
    o.channelDir = channel_.path();
    o.version = version;
    o.revision = revision;
    o.schema = 4;
    o.chunkSize = kChunk;
    o.pieceSize = kPiece;
    publisher::PublishStats stats;
    std::string err;
    if (!publisher::publish_client(o, &stats, &err)) throw std::runtime_error("publish: " + err);
  }

  // The channel path of the current release's shared-file manifest.
  std::string manifest_route() {
    cJSON* doc = cJSON_Parse(read_bytes(channel_.sub(publisher::kPointerPath)).c_str());
    const char* path = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "sharedFiles"), "manifest"));
    std::string out = path ? std::string("/") + path : "";
    cJSON_Delete(doc);
    if (out.empty()) throw std::runtime_error("no manifest in the pointer");
    return out;
  }

  // nginx over plain HTTP serving the channel; extra goes into its server block.
  std::unique_ptr<test::NginxServer> serve(const std::string& extra) {
    auto server = std::make_unique<test::NginxServer>(channel_.path(), test::NginxOptions{extra});
    test::write_text(bin_.sub("KexLauncher.settings.json"),
                     "{\"primaryBaseUrl\":\"https://127.0.0.1:1\",\"fallbackBaseUrl\":\"https://127.0.0.1:1\"}");
    return server;
  }

  std::vector<std::string> argv_for(const test::NginxServer& server, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {exe_,           "--headless", "--root", game_.path(), "--source",
                                     server.base_url_http(), "--no-self-update"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  test::ProgramResult launcher(const test::NginxServer& server, const std::vector<std::string>& args = {}) {
    const std::string out = work_.sub("run" + std::to_string(++runs_) + ".out");
    const std::string err = work_.sub("run" + std::to_string(runs_) + ".err");
    test::ProgramResult r;
    {
      LauncherProcess p(argv_for(server, args), {"XDG_CACHE_HOME=" + state_.path()}, out, err);
      r.exit_code = p.wait();
    }
    r.out = test::read_text(out);
    r.err = test::read_text(err);
    return r;
  }

  // Release 1 as installed, with the launcher's own state as that install left it.
  void restore_release1() {
    for (const test::TempDir* dir : {&game_, &state_}) {
      for (const auto& entry : stdfs::directory_iterator(dir->path())) stdfs::remove_all(entry.path());
    }
    for (const auto& [from, to] : {std::pair{pristine_.sub("game"), game_.path()}, {pristine_.sub("state"), state_.path()}}) {
      const test::ProgramResult cp = test::run_program({"/bin/cp", "-a", from + "/.", to});
      if (cp.exit_code != 0) throw std::runtime_error("cp: " + cp.err);
    }
  }

  // A killed run's connections are logged once nginx finds them closed: wait until the log
  // has been still for a while.
  static std::vector<test::AccessEntry> quiet_log(const test::NginxServer& server) {
    std::vector<test::AccessEntry> log = server.access_log();
    for (int still = 0, i = 0; still < 20 && i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::vector<test::AccessEntry> now = server.access_log();
      still = now.size() == log.size() ? still + 1 : 0;
      log = now;
    }
    return log;
  }

  // The log of a finished run: a check-only run goes after it, and once that run's pointer
  // request is in, every request before it is too.
  std::vector<test::AccessEntry> settled_log(const test::NginxServer& server, int runs_before) {
    EXPECT_EQ(launcher(server, {"--check-only"}).exit_code, 0);
    std::vector<test::AccessEntry> log;
    for (int i = 0; i < 200; ++i) {
      log = server.access_log();
      int pointers = 0;
      for (const auto& e : log) pointers += e.path == kPointer;
      if (pointers >= runs_before + 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return log;
  }

  void expect_release2() {
    for (const auto& [rel, data] : r2_) {
      ASSERT_TRUE(exists(game_.sub(rel))) << rel << " missing";
      EXPECT_TRUE(read_bytes(game_.sub(rel)) == data) << rel << " differs";
    }
    for (const auto& [rel, data] : r1_) {
      if (!r2_.count(rel)) {
        EXPECT_FALSE(exists(game_.sub(rel))) << rel << " was not removed";
      }
    }
    EXPECT_FALSE(exists(game_.sub(".launcher-cache/s4-stage")));
    EXPECT_FALSE(exists(game_.sub(".launcher-cache/s4-chunks")));
  }

  test::TempDir work_, channel_, game_, bin_, state_, pristine_;
  std::string exe_, manifest_;
  int runs_ = 0;
  std::map<std::string, std::string> r1_, r2_;
};

TEST_F(KilledPatchE2E, KilledAtEachStageTheNextRunFetchesAgainAtMostOneUnitPerWorker) {
  // What the patch moves on a fast server, run to the end once: the first rows kill the
  // launcher once a good part of it has arrived, so that fetching it all again would show.
  restore_release1();
  int64_t total = 0, range_bytes = 0;
  {
    auto server = serve("");
    const test::ProgramResult p = launcher(*server);
    ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
    total = last_progress(p.out).second;
    for (const auto& e : settled_log(*server, 1)) {
      if (e.method == "GET" && e.status == 206) range_bytes += e.body_bytes;
    }
    expect_release2();
  }
  ASSERT_GT(total, 4 * DOWNLOAD_MAX_WORKERS * kChunk);
  ASSERT_GT(range_bytes, 2 * DOWNLOAD_MAX_WORKERS * kPiece);

  const std::string switching = std::string(kStageTextSwitchIncremental);
  const test::NginxServer* current = nullptr;  // the server of the row being run
  const auto served_ranges = [](const test::NginxServer& server) {
    int64_t bytes = 0;
    for (const auto& e : server.access_log()) {
      if (e.method == "GET" && e.status == 206) bytes += e.body_bytes;
    }
    return bytes;
  };
  struct Row {
    const char* name;
    std::string nginx;  // slows the part of the run the kill should land in
    std::function<bool(const std::string& out)> kill_when;
    int after_ms;         // how long after that the kill goes
    std::string not_yet;  // printed only after the stage the kill aimed at
    // The kill lands after more units arrived than the workers can hold in flight: a run
    // that fetched them all again would break the bound.
    bool many_arrived = false;
  } rows[] = {
      // The manifest request starts right after the stage line and trickles for seconds.
      {"while fetching the manifest", "location = " + manifest_ + " { limit_rate 1k; }",
       [&](const std::string& out) { return has(out, kStageTextComparing); }, 400, "\nPROGRESS "},
      {"while fetching small files", "location /simple/ { limit_rate 48k; }",
       [&](const std::string& out) { return last_progress(out).first >= total / 3; }, 0, std::string(kLarge), true},
      {"while fetching ranges of a large file", "if ($http_range) { set $limit_rate 24k; }",
       // Judged by what the server finished sending: the progress of the ranges may reach
       // the screen only as they end, too late to aim at.
       [&](const std::string&) { return current != nullptr && served_ranges(*current) >= range_bytes / 2; }, 0,
       std::string(kLarge), true},
      {"during the rebuild of a large file", "",
       [&](const std::string& out) { return has(out, std::string(" ") + kLarge + "\n"); }, 0, switching},
      {"during the switch", "", [&](const std::string& out) { return has(out, switching); }, 0,
       std::string(kStageTextDone)},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The kill is aimed by what the launcher prints, read while it runs, and nothing slows
    // the last stages: on a loaded machine the run can be past its stage before the kill
    // lands. Such a run is made again; a row whose kill never lands in its stage fails.
    std::unique_ptr<test::NginxServer> slow;
    std::string seen;
    int code = -1;
    for (int attempt = 1;; ++attempt) {
      restore_release1();
      current = nullptr;
      slow.reset();
      slow = serve(row.nginx);
      current = slow.get();
      const std::string out = work_.sub(std::string("killed-") + std::to_string(++runs_) + ".out");
      LauncherProcess p(argv_for(*slow), {"XDG_CACHE_HOME=" + state_.path()}, out, out + ".err");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (p.running() && std::chrono::steady_clock::now() < deadline && !row.kill_when(test::read_text(out))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(row.after_ms));
      p.stop();
      code = p.wait();
      seen = test::read_text(out);
      if (code != 128 + 9 || !has(seen, row.not_yet) || attempt == 3) break;
      std::printf("[ late     ] %s: the kill landed after the stage; once more\n", row.name);
    }
    ASSERT_EQ(code, 128 + 9) << "the run was not killed where it should be:\n" << seen;
    EXPECT_FALSE(has(seen, row.not_yet)) << "killed too late:\n" << seen;
    const std::vector<test::AccessEntry> first = quiet_log(*slow);

    auto fast = serve("");
    const test::ProgramResult p = launcher(*fast);
    ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
    EXPECT_TRUE(ends_with(p.out, "SUCCESS\n")) << p.out;
    expect_release2();

    const Refetch again = refetched(first, settled_log(*fast, 1));
    EXPECT_LE(again.requests, DOWNLOAD_MAX_WORKERS);
    EXPECT_LE(again.bytes, DOWNLOAD_MAX_WORKERS * again.largestUnit);
    int64_t arrived = 0, arrived_units = 0;
    for (const auto& [path, spans] : spans_of(first)) {
      for (const Span& s : spans) arrived += s.to - s.from;
      arrived_units += static_cast<int64_t>(spans.size());
    }
    if (row.many_arrived) {
      EXPECT_GT(arrived_units, 2 * DOWNLOAD_MAX_WORKERS);
      EXPECT_GT(arrived, DOWNLOAD_MAX_WORKERS * again.largestUnit);
    }
    std::printf("[ killed   ] %s: %lld bytes in %lld requests before the kill, %lld fetched again in %d\n",
                row.name, static_cast<long long>(arrived), static_cast<long long>(arrived_units),
                static_cast<long long>(again.bytes), again.requests);
  }
}

}  // namespace
}  // namespace kex
