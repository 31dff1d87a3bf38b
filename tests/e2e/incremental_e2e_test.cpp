// Installs and patches of a channel that publishes the shared files one by one, driven
// through the built launcher in headless mode against nginx over HTTPS. nginx's access log
// tells what travelled: every shared file and chunk is stored on the channel by its digest,
// so the requested paths name the very bytes the launcher fetched.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fs/sha256.h"
#include "install/net_config.h"
#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/publish.h"
#include "sample_client/sample_client.h"
#include "update/content_cuts.h"
#include "support/digests.h"
#include "support/launcher_run.h"
#include "support/nginx_server.h"
#include "support/noise.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

namespace stdfs = std::filesystem;
using namespace test::launcher_run;
using test::noise;

constexpr char kCancelled[] = "下载已取消，可重试继续";
constexpr char kPointer[] = "/simple/latest.json";
constexpr char kStateCache[] = ".simple-files-state.json";
constexpr char kVerifyingText[] = "正在校验本地资源";
// Shared files above this size are delivered in chunks of it, and packages are cut into
// chunks of at most this size.
constexpr int64_t kChunk = 65536;

bool is_shared(const std::string& rel) {
  for (const char* tree : {"Data/", "Map/", "Sound/", "Localization/"}) {
    if (rel.rfind(tree, 0) == 0) return true;
  }
  return false;
}

std::string asset_of(const std::string& data) { return "/" + publisher::asset_path(test::sha256_hex(data)); }

// Whether the test channel is published with cuts at fixed offsets (a channel of another
// publisher's kind: the launcher then finds an old copy's chunks at their own offsets).
bool fixed_cuts = false;

// The chunks of data, as the publisher cuts a shared file above the chunk size and as the
// launcher cuts the old copy of one, with their offsets.
std::vector<std::pair<size_t, std::string>> content_chunks(const std::string& data) {
  std::vector<std::pair<size_t, std::string>> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t at = 0; at < data.size();) {
    const size_t n = fixed_cuts ? std::min(data.size() - at, static_cast<size_t>(kChunk))
                                : next_content_cut(bytes + at, data.size() - at, static_cast<size_t>(kChunk));
    out.emplace_back(at, data.substr(at, n));
    at += n;
  }
  return out;
}

// The channel paths a launcher fetches to bring one shared file to content: the file
// itself, or each of its chunks; nothing for an empty file.
std::set<std::string> assets_of_file(const std::string& content) {
  std::set<std::string> out;
  if (static_cast<int64_t>(content.size()) <= kChunk) {
    if (!content.empty()) out.insert(asset_of(content));
    return out;
  }
  for (const auto& [at, chunk] : content_chunks(content)) out.insert(asset_of(chunk));
  return out;
}

// Machine code as a compiler leaves it: it compresses.
std::string program_code(size_t n, uint64_t seed) {
  const std::string ops[] = {"\x48\x89\xe5", "\xe8", "\x48\x8b\x45", "\xc3", "\x55", "\x0f\x1f\x44", "\x48\x83\xec"};
  const std::string choices = noise(n, seed);
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    const auto c = static_cast<unsigned char>(choices[i % choices.size()]);
    s += ops[c % 7];
    s.push_back(static_cast<char>(c >> 5));
  }
  s.resize(n);
  return s;
}

void set_mtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

// Writes content over the file at path and gives it back its last-write time to the
// nanosecond: what the state cache remembers still describes it by size and time.
void overwrite_keeping_time(const std::string& path, const std::string& content) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  test::write_text(path, content);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

// The channel paths (with their sizes) a launcher fetches to bring a shared file to content
// when the old copy of it lies on disk: the chunks the old copy, cut the same way, does not
// hold (the others are copied from it), or every asset of the file when there is no old
// copy or the file comes whole. damaged_at >= 0: the old copy on disk has a byte changed
// there since the launcher learned its cut, so the chunk it would copy from there travels.
std::map<std::string, int64_t> assets_against(const std::string& content, const std::string* old,
                                              int64_t damaged_at = -1) {
  std::map<std::string, int64_t> out;
  if (content.empty()) return out;
  if (static_cast<int64_t>(content.size()) <= kChunk) {
    if (!old || *old != content) out[asset_of(content)] = static_cast<int64_t>(content.size());
    return out;
  }
  std::map<std::string, size_t> held;
  if (old) {
    for (const auto& [at, chunk] : content_chunks(*old)) held.emplace(chunk, at);
  }
  for (const auto& [at, chunk] : content_chunks(content)) {
    auto found = held.find(chunk);
    const bool damaged = found != held.end() && damaged_at >= static_cast<int64_t>(found->second) &&
                         damaged_at < static_cast<int64_t>(found->second + chunk.size());
    if (found == held.end() || damaged) out[asset_of(chunk)] = static_cast<int64_t>(chunk.size());
  }
  return out;
}

// The request paths of a log part that carry client data: shared files and package chunks.
std::multiset<std::string> data_requests(const std::vector<test::AccessEntry>& log) {
  std::multiset<std::string> out;
  for (const auto& e : log) {
    if (e.path.rfind("/simple/assets/", 0) == 0 || e.path.rfind("/simple/releases/", 0) == 0) out.insert(e.path);
  }
  return out;
}

using JsonDoc = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

JsonDoc parse_json(const std::string& text) { return JsonDoc(cJSON_Parse(text.c_str()), &cJSON_Delete); }

// A string member, or "" when there is none.
std::string json_text(const cJSON* object, const char* key) {
  const char* s = cJSON_GetStringValue(cJSON_GetObjectItem(object, key));
  return s ? s : "";
}

// The shared-file assets of a log part, with the bytes they carried.
std::multiset<std::string> asset_requests(const std::vector<test::AccessEntry>& log, int64_t* bytes) {
  std::multiset<std::string> out;
  *bytes = 0;
  for (const auto& e : log) {
    if (e.path.rfind("/simple/assets/", 0) != 0) continue;
    out.insert(e.path);
    *bytes += e.body_bytes;
  }
  return out;
}

std::set<std::string> keys(const std::map<std::string, int64_t>& assets) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : assets) out.insert(path);
  return out;
}

int64_t data_bytes(const std::vector<test::AccessEntry>& log) {
  int64_t n = 0;
  for (const auto& e : log) {
    if (e.path.rfind("/simple/assets/", 0) == 0 || e.path.rfind("/simple/releases/", 0) == 0) n += e.body_bytes;
  }
  return n;
}

class IncrementalE2E : public testing::Test {
 protected:
  void SetUp() override {
    fixed_cuts = false;
    exe_ = bin_.sub("KexLauncher");
    stdfs::copy_file(KEX_LAUNCHER_BIN, exe_);  // keeps the program's permissions
    make_releases();
  }

  // Release 1 is a sample client plus a program library large enough that the platform
  // package comes in several chunks, a data file delivered in sixteen chunks and an empty
  // one. Release 2 is a patch of it: three files changed (one keeping its size, one
  // emptied), one removed, one added, a few bytes in the middle of the large file changed,
  // a new program. The other shared files are left to the tests that damage or touch them.
  void make_releases() {
    r1_ = write_client("r1", 1);
    std::vector<std::string> whole;
    for (const auto& [rel, data] : r1_) {
      if (is_shared(rel) && rel != kLarge && !data.empty() && static_cast<int64_t>(data.size()) <= kChunk) {
        whole.push_back(rel);
      }
      if (is_shared(rel) && rel != kLarge && static_cast<int64_t>(data.size()) > kChunk && sample_large_.empty()) {
        sample_large_ = rel;
      }
    }
    ASSERT_GE(whole.size(), 6u);
    ASSERT_FALSE(sample_large_.empty());
    changed_ = {whole[0], whole[1], whole[2], kAdded};
    removed_ = whole[3];
    damaged_ = whole[4];
    touched_ = whole[5];

    std::map<std::string, std::optional<std::string>> edits;
    std::string same_size = r1_[whole[0]];
    same_size[same_size.size() / 2] ^= 0x5a;
    edits[whole[0]] = same_size;
    edits[whole[1]] = r1_[whole[1]] + noise(777, 21);
    edits[whole[2]] = "";
    edits[kAdded] = "new strings\n";
    edits[removed_] = std::nullopt;
    std::string large = r1_[kLarge];
    large.replace(large.size() / 2, 1000, noise(1000, 22));
    edits[kLarge] = large;
    r2_ = write_client("r2", 2, edits);
    changed_.push_back(kLarge);
  }

  // Writes the client of a release into the work directory and returns its files.
  std::map<std::string, std::string> write_client(const std::string& name, int release,
                                                  const std::map<std::string, std::optional<std::string>>& edits = {}) {
    const std::string dir = work_.sub(name);
    sample::SampleOptions o;
    o.totalBytes = 3 << 20;
    o.fileCount = 40;
    o.release = release;
    o.changeFraction = 0;  // the same shared files each release; only Client.exe's version moves
    std::string err;
    if (!sample::write_sample_client(dir, o, &err)) throw std::runtime_error("sample client: " + err);
    test::write_text(dir + "/Bin/engine.dll", noise(256 << 10, static_cast<uint64_t>(release)));
    test::write_text(dir + "/" + kLarge, noise(16 * kChunk, 7));
    test::write_text(dir + "/Data/empty/blank.pak", "");
    for (const auto& [rel, content] : edits) {
      if (content) {
        test::write_text(dir + "/" + rel, *content);
      } else {
        stdfs::remove(dir + "/" + rel);
      }
    }
    dirs_[name] = dir;
    return files_under(dir);
  }

  void publish(const std::string& name, const std::string& version, const std::string& revision,
               int64_t chunk_size = kChunk) {
    publisher::PublishOptions o;
    o.clientDir = dirs_.at(name);
    o.channelDir = channel_.path();
    o.version = version;
    o.revision = revision;
    o.schema = 4;
    o.chunkSize = chunk_size;
    o.pieceSize = piece_size_;
    // Fixed offsets, as publishers without content cuts do (no cut parameters then).
    o.fixedCuts = fixed_cuts;
    publisher::PublishStats stats;
    std::string err;
    if (!publisher::publish_client(o, &stats, &err)) throw std::runtime_error("publish: " + err);
  }

  // The platform package's chunk paths in the current pointer, with their sizes.
  std::map<std::string, int64_t> platform_chunks() {
    const JsonDoc doc = parse_json(read_bytes(channel_.sub(publisher::kPointerPath)));
    const cJSON* platform = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "platforms"), "win-x64");
    std::map<std::string, int64_t> out;
    const cJSON* chunk = nullptr;
    cJSON_ArrayForEach(chunk, cJSON_GetObjectItem(platform, "chunks")) {
      out["/" + json_text(chunk, "file")] = static_cast<int64_t>(cJSON_GetNumberValue(cJSON_GetObjectItem(chunk, "bytes")));
    }
    if (out.empty()) throw std::runtime_error("no platform chunks in the pointer");
    return out;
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

  test::ProgramResult launcher(const test::NginxServer& server, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {exe_, "--headless", "--root", game_.path(), "--source", server.base_url()};
    argv.insert(argv.end(), args.begin(), args.end());
    ++runs_;
    ++runs_on_[&server];
    const std::string out = work_.sub("run" + std::to_string(runs_) + ".out");
    const std::string err = work_.sub("run" + std::to_string(runs_) + ".err");
    test::ProgramResult r;
    {
      LauncherProcess p(argv, {"XDG_CACHE_HOME=" + tmp_.path()}, out, err);
      r.exit_code = p.wait();
    }
    r.out = test::read_text(out);
    r.err = test::read_text(err);
    return r;
  }

  // Everything the server logged for the runs so far. nginx logs a request once it is done
  // with it, which can be after the launcher has exited; so a check-only run goes last, and
  // once its pointer request is in the log, every request before it is too.
  std::vector<test::AccessEntry> settled_log(const test::NginxServer& server) {
    EXPECT_EQ(launcher(server, {"--check-only"}).exit_code, 0);
    std::vector<test::AccessEntry> log;
    for (int i = 0; i < 200; ++i) {
      log = server.access_log();
      int pointers = 0;
      for (const auto& e : log) pointers += e.path == kPointer;
      if (pointers >= runs_on_[&server]) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return log;
  }

  // The part of a settled log after the first `from` entries.
  static std::vector<test::AccessEntry> since(const std::vector<test::AccessEntry>& log, size_t from) {
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
  }

  // Every file of the release is in the game directory with its bytes, and no other file of
  // either release is: a removed file is gone.
  void expect_installed(const std::map<std::string, std::string>& release) {
    for (const auto& [rel, data] : release) {
      const std::string path = game_.sub(rel);
      ASSERT_TRUE(exists(path)) << rel << " missing";
      EXPECT_TRUE(read_bytes(path) == data) << rel << " differs";
    }
    for (const auto* other : {&r1_, &r2_}) {
      for (const auto& [rel, data] : *other) {
        if (!release.count(rel)) {
          EXPECT_FALSE(exists(game_.sub(rel))) << rel << " was not removed";
        }
      }
    }
  }

  void expect_staging_gone() {
    EXPECT_FALSE(exists(game_.sub(".launcher-cache/s4-stage")));
    EXPECT_FALSE(exists(game_.sub(".launcher-cache/s4-chunks")));
  }

  static constexpr char kLarge[] = "Data/big/world.pak";
  static constexpr char kAdded[] = "Localization/zh-CN/added.txt";

  test::TempDir work_, channel_, game_, bin_, tmp_;
  std::string exe_;
  int runs_ = 0;
  // Piece indexes are left to the tests of pieces: the others count whole chunks.
  int64_t piece_size_ = 0;
  std::map<const test::NginxServer*, int> runs_on_;
  std::map<std::string, std::string> dirs_;
  std::map<std::string, std::string> r1_, r2_;
  std::vector<std::string> changed_;  // by release 2, added and large file included
  std::string removed_, damaged_, touched_, sample_large_;
};

TEST_F(IncrementalE2E, FirstInstallIntoAnEmptyDirectory) {
  auto server = serve();
  publish("r1", "1.0.1", "r1");
  test::ProgramResult p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  const std::string lines = without_progress(p.out);
  EXPECT_NE(lines.find("UPDATING\nSTAGE=1 0.00% 正在获取共享资源清单并比对本地文件…\n"), std::string::npos) << lines;
  EXPECT_TRUE(ends_with(lines,
                        "STAGE=4 100.00% 正在原子切换增量共享资源与平台程序…\n"
                        "STAGE=6 100.00% 安装完成，可以启动游戏\nSUCCESS\n"))
      << lines;
  expect_installed(r1_);
  EXPECT_EQ(test::read_text(game_.sub(".update-result.json")),
            R"({"state":"installed","version":"1.0.1","revision":"r1"})");
  EXPECT_EQ(test::read_text(game_.sub("Kex2Config.ini")), net_config_template(net_config_defaults()));
  expect_staging_gone();
  for (const auto& [rel, data] : files_under(game_.sub(".launcher-cache"))) {
    EXPECT_FALSE(ends_with(rel, ".zip")) << rel;
  }

  // The state cache describes every shared file as installed, and nothing else.
  const JsonDoc doc = parse_json(test::read_text(game_.sub(kStateCache)));
  ASSERT_NE(doc, nullptr) << test::read_text(game_.sub(kStateCache));
  std::map<std::string, std::string> shared;
  for (const auto& [rel, data] : r1_) {
    if (is_shared(rel)) shared[rel] = data;
  }
  std::set<std::string> listed;
  const cJSON* f = nullptr;
  cJSON_ArrayForEach(f, cJSON_GetObjectItem(doc.get(), "files")) {
    const std::string rel = json_text(f, "path");
    listed.insert(rel);
    ASSERT_TRUE(shared.count(rel)) << rel;
    EXPECT_EQ(static_cast<size_t>(cJSON_GetNumberValue(cJSON_GetObjectItem(f, "size"))), shared[rel].size()) << rel;
    EXPECT_EQ(json_text(f, "sha256"), test::sha256_hex(shared[rel])) << rel;
    EXPECT_NE(json_text(f, "mtime"), "") << rel;
  }
  EXPECT_EQ(listed.size(), shared.size());
}

// The manifest crosses the wire as the channel's compressed copy, once, and is checked by
// the length and digest of the plain document.
TEST_F(IncrementalE2E, TheManifestTravelsCompressed) {
  auto server = serve();
  publish("r1", "1.0.1", "r1");
  ASSERT_EQ(launcher(*server).exit_code, 0);
  expect_installed(r1_);
  const JsonDoc pointer = parse_json(read_bytes(channel_.sub(publisher::kPointerPath)));
  const cJSON* shared = cJSON_GetObjectItem(pointer.get(), "sharedFiles");
  const std::string manifest = "/" + json_text(shared, "manifest");
  const auto plain_bytes = static_cast<int64_t>(cJSON_GetNumberValue(cJSON_GetObjectItem(shared, "bytes")));
  const int64_t gz_bytes = static_cast<int64_t>(read_bytes(channel_.sub(manifest.substr(1) + ".gz")).size());
  int fetched = 0;
  for (const auto& e : settled_log(*server)) {
    if (e.path != manifest) continue;
    ++fetched;
    EXPECT_EQ(200, e.status);
    EXPECT_EQ("", e.range);
    EXPECT_EQ(gz_bytes, e.body_bytes);
  }
  EXPECT_EQ(1, fetched);
  EXPECT_LT(gz_bytes * 3, plain_bytes);
}

TEST_F(IncrementalE2E, PatchFetchesOnlyTheChangedFilesAndKeepsThePlayersOwn) {
  auto server = serve();
  publish("r1", "1.0.1", "r1");
  ASSERT_EQ(launcher(*server).exit_code, 0);
  const std::map<std::string, int64_t> old_platform = platform_chunks();

  // The player's files: saves, their own settings, a file of their own in a shared tree.
  const std::map<std::string, std::string> own = {{"UserData/save.dat", std::string("\0save\xff", 6)},
                                                  {"Data/UserData/profile.dat", "profile"},
                                                  {"Data/mods/extra.pak", "a mod"},
                                                  {"Kex2Config.ini", "[Network]\r\nIPAddress=10.0.0.1\r\n"}};
  for (const auto& [rel, data] : own) test::write_text(game_.sub(rel), data);

  publish("r2", "1.0.2", "r2");
  const size_t mark = settled_log(*server).size();
  test::ProgramResult p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(without_progress(p.out),
                        "STAGE=4 100.00% 正在原子切换增量共享资源与平台程序…\n"
                        "STAGE=6 100.00% 安装完成，可以启动游戏\nSUCCESS\n"))
      << p.out;
  // The state cache vouched for every file it remembered, so none was read: not even the
  // changed ones that kept their size, whose remembered digest is not the published one.
  int files = 0, same_size = 0;
  for (const auto& [rel, data] : r2_) {
    if (!is_shared(rel)) continue;
    ++files;
    same_size += r1_.count(rel) && r1_.at(rel).size() == data.size() && r1_.at(rel) != data;
  }
  EXPECT_EQ(same_size, 2);
  char last_index[128];
  std::snprintf(last_index, sizeof last_index, "STAGE=1 100.00%% 正在索引本地资源 (%d/%d)…\n", files, files);
  EXPECT_NE(p.out.find(last_index), std::string::npos) << p.out;
  EXPECT_EQ(p.out.find("正在校验本地资源"), std::string::npos) << p.out;

  // What travelled: the changed files (of the large one only the chunk the edit touched:
  // the others are copied from its old copy) and the platform chunks that the previous
  // release did not have, each once and whole.
  const std::vector<test::AccessEntry> log = since(settled_log(*server), mark);
  std::multiset<std::string> expected;
  int64_t expected_bytes = 0;
  for (const std::string& rel : changed_) {
    for (const auto& [path, bytes] : assets_against(r2_.at(rel), r1_.count(rel) ? &r1_.at(rel) : nullptr)) {
      expected.insert(path);
      expected_bytes += bytes;
    }
  }
  int64_t platform_bytes = 0;
  for (const auto& [path, bytes] : platform_chunks()) {
    if (old_platform.count(path)) continue;
    expected.insert(path);
    platform_bytes += bytes;
  }
  EXPECT_GT(platform_bytes, kChunk) << "the new program should come in several chunks";
  EXPECT_EQ(data_requests(log), expected);
  EXPECT_EQ(data_bytes(log), expected_bytes + platform_bytes);
  for (const auto& e : log) EXPECT_EQ(e.status, 200) << e.path;

  expect_installed(r2_);
  for (const auto& [rel, data] : own) EXPECT_EQ(test::read_text(game_.sub(rel)), data) << rel;
  expect_staging_gone();
  EXPECT_EQ(test::read_text(game_.sub(kStateCache)).find(removed_), std::string::npos);

  p = launcher(*server);
  EXPECT_EQ(p.exit_code, 0) << p.err;
  EXPECT_TRUE(ends_with(p.out, "UPDATE_AVAILABLE=0\nCHANNEL=simple-full\nLOCAL_EXE_VERSION=1.0.2.0\n"
                               "LOCAL_REVISION=r2\nUP_TO_DATE\n"))
      << p.out;
}

// A patch stopped by its byte limit keeps the files and chunks it finished; the next run
// checks them by their digests and fetches only what is missing or does not match.
TEST_F(IncrementalE2E, InterruptedPatchResumesFromStagedFilesAndChunks) {
  // The first patch run gets a server whose platform chunks trickle: the changed shared
  // files, fetched first and at full speed, are all done long before the limit is reached
  // among the platform chunks. The second run gets a fast server with a log of its own.
  auto slow = serve("location /simple/releases/ { limit_rate 4k; }");
  auto fast = serve();
  publish("r1", "1.0.1", "r1");
  ASSERT_EQ(launcher(*fast).exit_code, 0);
  publish("r2", "1.0.2", "r2");

  // What travels of the changed files: the large one's unchanged chunks are copied from disk.
  int64_t changed_bytes = 0;
  for (const std::string& rel : changed_) {
    for (const auto& [path, bytes] : assets_against(r2_.at(rel), r1_.count(rel) ? &r1_.at(rel) : nullptr)) {
      changed_bytes += bytes;
    }
  }
  int64_t platform_bytes = 0;
  for (const auto& [path, bytes] : platform_chunks()) platform_bytes += bytes;

  test::ProgramResult p = launcher(*slow, {"--stop-after-bytes", std::to_string(changed_bytes + platform_bytes / 3)});
  EXPECT_EQ(p.exit_code, 2) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, std::string("FAILED\n") + kCancelled + "\n")) << p.out;
  expect_installed(r1_);  // nothing switched

  // What the stopped run finished: whole files in the staging directory, chunks of the
  // large file. Damage one of each, keeping its size: a check by size alone would take it.
  const std::string stage = game_.sub(".launcher-cache/s4-stage");
  const std::string chunks = game_.sub(".launcher-cache/s4-chunks");
  std::set<std::string> finished;
  std::string damaged_stage, damaged_chunk;
  for (const std::string& rel : changed_) {
    const std::string& data = r2_.at(rel);
    if (rel == kLarge || !exists(stage + "/" + rel) || read_bytes(stage + "/" + rel) != data) continue;
    finished.insert(asset_of(data));
    if (damaged_stage.empty()) damaged_stage = rel;
  }
  const auto large_chunks = content_chunks(r2_.at(kLarge));
  for (const auto& [name, data] : files_under(chunks)) {
    if (!ends_with(name, ".part")) continue;
    const size_t j = std::stoul(name.substr(name.size() - 9, 4));
    if (j >= large_chunks.size() || data != large_chunks[j].second) continue;
    finished.insert(asset_of(data));
    if (damaged_chunk.empty()) damaged_chunk = name;
  }
  ASSERT_FALSE(damaged_stage.empty()) << "no changed file was staged by the stopped run";
  ASSERT_FALSE(damaged_chunk.empty()) << "no chunk of the large file was kept by the stopped run";
  std::string bytes = read_bytes(stage + "/" + damaged_stage);
  const std::string staged_asset = asset_of(bytes);
  bytes[0] ^= 1;
  test::write_text(stage + "/" + damaged_stage, bytes);
  bytes = read_bytes(chunks + "/" + damaged_chunk);
  const std::string chunk_asset = asset_of(bytes);
  bytes[bytes.size() - 1] ^= 1;
  test::write_text(chunks + "/" + damaged_chunk, bytes);

  const size_t mark = settled_log(*fast).size();
  p = launcher(*fast);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "SUCCESS\n")) << p.out;
  expect_installed(r2_);
  expect_staging_gone();

  const std::vector<test::AccessEntry> log = since(settled_log(*fast), mark);
  std::set<std::string> refetched;
  int continued = 0;
  for (const auto& e : log) {
    if (e.path.rfind("/simple/assets/", 0) == 0 && finished.count(e.path)) refetched.insert(e.path);
    continued += e.path.rfind("/simple/releases/", 0) == 0 && e.status == 206 && e.range.rfind("bytes=0-", 0) != 0;
  }
  EXPECT_EQ(refetched, (std::set<std::string>{staged_asset, chunk_asset}));
  EXPECT_GT(continued, 0) << "no platform chunk was continued where the stopped run left it";
  // The second run took less than the patch as a whole: the files above and the platform
  // chunks' first bytes had arrived already.
  EXPECT_LT(data_bytes(log), changed_bytes + platform_bytes);
}

// A shared file that the player damaged is found by its digest and put right by the next
// patch; one whose time alone changed is hashed, found sound and not fetched.
TEST_F(IncrementalE2E, DamagedFilesAreRestoredByTheNextPatch) {
  auto server = serve();
  publish("r1", "1.0.1", "r1");
  ASSERT_EQ(launcher(*server).exit_code, 0);

  // Same sizes, other bytes, other times: what a careless tool or a failing disk leaves.
  std::string damaged = r1_.at(damaged_), damaged_large = r1_.at(sample_large_);
  damaged[0] ^= 0x33;
  damaged_large[damaged_large.size() - 1] ^= 0x33;
  test::write_text(game_.sub(damaged_), damaged);
  test::write_text(game_.sub(sample_large_), damaged_large);
  set_mtime(game_.sub(damaged_), 1700000000);
  set_mtime(game_.sub(sample_large_), 1700000000);
  set_mtime(game_.sub(touched_), 1700000000);

  // While the release is current the launcher says so and leaves the directory alone: the
  // damage is only looked for when there is something to install.
  size_t mark = settled_log(*server).size();
  test::ProgramResult p = launcher(*server);
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "UPDATE_AVAILABLE=0\nCHANNEL=simple-full\nLOCAL_EXE_VERSION=1.0.1.0\n"
                               "LOCAL_REVISION=r1\nUP_TO_DATE\n"))
      << p.out;
  EXPECT_TRUE(read_bytes(game_.sub(damaged_)) == damaged);
  EXPECT_TRUE(data_requests(since(settled_log(*server), mark)).empty());

  publish("r2", "1.0.2", "r2");
  mark = settled_log(*server).size();
  p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_NE(p.out.find(kVerifyingText), std::string::npos) << "the changed times did not make the files be hashed";
  expect_installed(r2_);

  // The damaged files travelled with the patch (of the large one only the damaged chunk);
  // the touched one did not.
  std::multiset<std::string> expected;
  for (const std::string& rel : changed_) {
    for (const auto& [path, bytes] : assets_against(r2_.at(rel), r1_.count(rel) ? &r1_.at(rel) : nullptr)) {
      expected.insert(path);
    }
  }
  for (const auto& [path, bytes] : assets_against(r2_.at(damaged_), &damaged)) expected.insert(path);
  for (const auto& [path, bytes] : assets_against(r2_.at(sample_large_), &damaged_large)) expected.insert(path);
  std::multiset<std::string> assets;
  for (const std::string& path : data_requests(since(settled_log(*server), mark))) {
    if (path.rfind("/simple/assets/", 0) == 0) assets.insert(path);
  }
  EXPECT_EQ(assets, expected);
  EXPECT_EQ(assets.count(asset_of(r2_.at(touched_))), 0u) << touched_ << " was fetched";
}

// Platform chunks stay in the cache for the next release, which may repeat them. One that
// was damaged there, keeping its size, is fetched again instead of being built into the
// package, where it would fail this install and every later one that repeats it.
TEST_F(IncrementalE2E, DamagedCachedPlatformChunkIsFetchedAgain) {
  auto server = serve();
  publish("r1", "1.0.1", "r1");
  ASSERT_EQ(launcher(*server).exit_code, 0);
  const std::string cache = game_.sub(".launcher-cache");
  std::string damaged;
  for (const auto& [name, data] : files_under(cache)) {
    if (name.rfind("simple-win-x64-", 0) != 0 || !ends_with(name, ".part")) continue;
    std::string bytes = data;
    bytes[bytes.size() / 2] ^= 1;
    test::write_text(cache + "/" + name, bytes);
    damaged = "/" + publisher::release_chunk_path(test::sha256_hex(data));
    break;
  }
  ASSERT_FALSE(damaged.empty()) << "no platform chunk stayed in the cache";

  // The same client as the next release: every shared file is current, and the platform
  // package repeats every chunk of the one before.
  publish("r1", "1.0.2", "r2");
  const size_t mark = settled_log(*server).size();
  test::ProgramResult p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "SUCCESS\n")) << p.out;
  expect_installed(r1_);
  EXPECT_EQ(test::read_text(game_.sub(".update-result.json")),
            R"({"state":"installed","version":"1.0.2","revision":"r2"})");
  EXPECT_EQ(data_requests(since(settled_log(*server), mark)), std::multiset<std::string>{damaged});
}

// A release whose only change is part of Client.exe, published with the publisher's
// default chunk size: of the program package only the chunks around the changed bytes
// travel, the rest comes from the chunks the previous release left in the cache.
TEST_F(IncrementalE2E, PartlyChangedProgramFetchesOnlyTheChunksAroundTheChange) {
  auto server = serve();
  const std::string code = program_code(1536 << 10, 30);
  std::string patched = code;
  for (size_t place = 1; place <= 3; ++place) {  // 3% of it, in three places
    patched.replace(patched.size() * place / 4, patched.size() / 100, noise(patched.size() / 100, 30 + place));
  }
  const std::string client = dirs_.at("r1") + "/Client.exe";
  r1_["Client.exe"] += code;
  test::write_text(client, r1_["Client.exe"]);
  set_mtime(client, 1704153600);
  publish("r1", "1.0.1", "r1", publisher::DEFAULT_CHUNK_SIZE);
  ASSERT_EQ(launcher(*server).exit_code, 0);
  const std::map<std::string, int64_t> old_platform = platform_chunks();

  // The next release: Client.exe with its new version and the patched code.
  r1_["Client.exe"] = r2_.at("Client.exe") + patched;
  test::write_text(client, r1_["Client.exe"]);
  set_mtime(client, 1704240000);
  publish("r1", "1.0.2", "r2", publisher::DEFAULT_CHUNK_SIZE);
  const size_t mark = settled_log(*server).size();
  test::ProgramResult p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(ends_with(p.out, "SUCCESS\n")) << p.out;
  expect_installed(r1_);

  std::multiset<std::string> expected;
  int64_t fresh = 0, package = 0;
  for (const auto& [path, bytes] : platform_chunks()) {
    package += bytes;
    if (old_platform.count(path)) continue;
    expected.insert(path);
    fresh += bytes;
  }
  const std::vector<test::AccessEntry> log = since(settled_log(*server), mark);
  EXPECT_EQ(data_requests(log), expected);
  EXPECT_EQ(data_bytes(log), fresh);
  EXPECT_LE(fresh * 4, package) << fresh << " of " << package << " bytes travelled";
}

// A file found correct and then written to while the update downloads (same size, another
// time) is not vouched for by the cache the install writes: the next update reads it,
// finds it damaged and puts it right.
TEST_F(IncrementalE2E, FileDamagedWhileTheUpdateDownloadsIsReadAgainNextTime) {
  auto slow = serve("location /simple/releases/ { limit_rate 32k; }");
  auto fast = serve();
  publish("r1", "1.0.1", "r1");
  ASSERT_EQ(launcher(*fast).exit_code, 0);
  publish("r2", "1.0.2", "r2");

  std::string damaged = r1_.at(damaged_);
  damaged[0] ^= 0x33;
  {
    const std::string out = work_.sub("during.out");
    LauncherProcess p({exe_, "--headless", "--root", game_.path(), "--source", slow->base_url()},
                      {"XDG_CACHE_HOME=" + tmp_.path()}, out, work_.sub("during.err"));
    // Once the downloads report progress, the index pass has found the file correct.
    for (int i = 0; i < 4000 && p.running() && test::read_text(out).find("\nPROGRESS ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    test::write_text(game_.sub(damaged_), damaged);
    set_mtime(game_.sub(damaged_), 1700000000);
    ASSERT_EQ(p.wait(), 0) << test::read_text(out);
  }
  expect_installed([&] {
    auto r2 = r2_;
    r2[damaged_] = damaged;
    return r2;
  }());

  write_client("r3", 3);
  publish("r3", "1.0.3", "r3");
  const test::ProgramResult p = launcher(*fast);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(read_bytes(game_.sub(damaged_)) == r1_.at(damaged_)) << damaged_ << " was trusted by the cache";
}

// A release that renames a shared file by letter case alone, turns a shared file into a
// folder of the same name and stops shipping a program library leaves exactly its own
// files: the old spelling, the file in the folder's way and the withdrawn library are gone.
TEST_F(IncrementalE2E, CaseRenamesShapeChangesAndWithdrawnProgramFilesLeaveOnlyTheRelease) {
  auto server = serve();
  publish("r1", "1.0.1", "r1");
  ASSERT_EQ(launcher(*server).exit_code, 0);
  ASSERT_TRUE(exists(game_.sub("Bin/engine.dll")));

  std::vector<std::string> small;
  for (const auto& [rel, data] : r1_) {
    if (is_shared(rel) && rel != kLarge && !data.empty() && static_cast<int64_t>(data.size()) <= kChunk) {
      small.push_back(rel);
    }
  }
  ASSERT_GE(small.size(), 2u);
  const std::string renamed = small[0], shape = small[1];
  std::string respelled = renamed;
  for (size_t i = respelled.rfind('/') + 1; i < respelled.size(); ++i) {
    respelled[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(respelled[i])));
  }
  ASSERT_NE(respelled, renamed);
  const std::map<std::string, std::string> r3 =
      write_client("r3", 3,
                   {{renamed, std::nullopt},
                    {respelled, r1_.at(renamed) + " renamed"},
                    {shape, std::nullopt},
                    {shape + "/inner.bin", "now in a folder"},
                    {"Bin/engine.dll", std::nullopt}});
  publish("r3", "1.0.3", "r3");

  test::ProgramResult p = launcher(*server);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  std::map<std::string, std::string> installed;
  for (const auto& [rel, data] : files_under(game_.path())) {
    if (rel.rfind(".launcher-cache/", 0) != 0 && rel[0] != '.' && rel != "Kex2Config.ini") installed[rel] = data;
  }
  EXPECT_EQ(installed, r3);
  EXPECT_TRUE(stdfs::is_directory(game_.sub(shape)));

  const JsonDoc cache = parse_json(test::read_text(game_.sub(kStateCache)));
  std::set<std::string> remembered, program;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(cache.get(), "files")) remembered.insert(json_text(item, "path"));
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(cache.get(), "program")) program.insert(cJSON_GetStringValue(item));
  EXPECT_TRUE(remembered.count(respelled) && !remembered.count(renamed));
  EXPECT_TRUE(program.count("Client.exe") && !program.count("Bin/engine.dll"));
}

// Pieces the player's disk already holds are copied, not fetched: a file moved to another
// folder, and the chunks of a large file an edit in place did not touch, whether it stayed
// or moved. A copy is checked as it is made: an old file that no longer holds what the
// state cache remembers (same size and time, other bytes) makes its pieces downloads.
TEST_F(IncrementalE2E, PiecesOnDiskAreCopiedAndOnlyTheRestTravels) {
  // A channel cut at fixed offsets: an old copy's chunks are found where they were.
  fixed_cuts = true;
  const std::string movie = "Data/video/intro.bik", moved = "Sound/movies/intro.bik";
  const std::string movie_data = noise(8 * kChunk + 100, 31), large_data = noise(16 * kChunk, 7);
  std::string movie_edit = movie_data, large_edit = large_data, large_damage = large_data;
  movie_edit.replace(3 * kChunk + 10, 500, noise(500, 32));
  large_edit.replace(5 * kChunk + 100, 2000, noise(2000, 33));
  large_damage[2 * kChunk + 7] ^= 0x40;
  using Edits = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    Edits release;                          // against release 1
    std::optional<std::string> old_movie;   // written over the installed movie, keeping its time
    std::optional<std::string> old_large;   // the same for the large file
    std::set<std::string> fetched;          // every shared-file asset the patch requests
  };
  const Case cases[] = {
      {"moved", {{movie, std::nullopt}, {moved, movie_data}}, {}, {}, {}},
      {"copied", {{moved, movie_data}}, {}, {}, {}},
      {"edited in place", {{kLarge, large_edit}}, {}, {}, keys(assets_against(large_edit, &large_data))},
      {"moved and edited", {{movie, std::nullopt}, {moved, movie_edit}}, {}, {},
       keys(assets_against(movie_edit, &movie_data))},
      {"moved, old copy damaged", {{movie, std::nullopt}, {moved, movie_data}}, noise(movie_data.size(), 34),
       {}, assets_of_file(movie_data)},
      {"edited in place, old copy damaged", {{kLarge, large_edit}}, {}, large_damage,
       keys(assets_against(large_edit, &large_data, 2 * kChunk + 7))},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const test::TempDir* dir : {&channel_, &game_, &tmp_}) {
      for (const auto& entry : stdfs::directory_iterator(dir->path())) stdfs::remove_all(entry.path());
    }
    const std::string r1 = "case" + std::to_string(n) + "-r1", r2 = "case" + std::to_string(n) + "-r2";
    ++n;
    const std::map<std::string, std::string> old_files = write_client(r1, 1, {{movie, movie_data}});
    Edits edits = c.release;
    if (!edits.count(movie)) edits[movie] = movie_data;
    const std::map<std::string, std::string> new_files = write_client(r2, 2, edits);

    auto server = serve();
    publish(r1, "1.0.1", "r1");
    ASSERT_EQ(launcher(*server).exit_code, 0);
    if (c.old_movie) overwrite_keeping_time(game_.sub(movie), *c.old_movie);
    if (c.old_large) overwrite_keeping_time(game_.sub(kLarge), *c.old_large);
    publish(r2, "1.0.2", "r2");
    const size_t mark = settled_log(*server).size();
    const test::ProgramResult p = launcher(*server);
    ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("STAGE=1 0.00% 正在从本地文件复用未变更的数据…\n"), std::string::npos) << p.out;

    int64_t bytes = 0;
    const std::multiset<std::string> requested = asset_requests(since(settled_log(*server), mark), &bytes);
    EXPECT_EQ(requested, std::multiset<std::string>(c.fetched.begin(), c.fetched.end()));
    int64_t expected_bytes = 0;
    for (const std::string& path : c.fetched) {
      for (const auto& [rel, data] : new_files) {
        const auto pieces = assets_against(data, nullptr);
        if (pieces.count(path)) {
          expected_bytes += pieces.at(path);
          break;
        }
      }
    }
    EXPECT_EQ(bytes, expected_bytes);

    // Byte for byte the new release; a moved file is gone from where it was.
    for (const auto& [rel, data] : new_files) {
      EXPECT_TRUE(read_bytes(game_.sub(rel)) == data) << rel << " differs";
    }
    for (const auto& [rel, data] : old_files) {
      if (!new_files.count(rel)) {
        EXPECT_FALSE(exists(game_.sub(rel))) << rel << " was not removed";
      }
    }
    expect_staging_gone();
    runs_on_.erase(server.get());
  }
}

// What a patch of a large file moves when the channel publishes piece indexes: of every
// chunk the old copy does not hold whole, only the pieces it holds nowhere travel, as byte
// ranges of the chunk's asset (neighbouring ones as one range); a chunk none of whose
// pieces is held comes whole.
struct PieceTraffic {
  int64_t rangeBytes = 0;
  int32_t ranges = 0;
  std::map<std::string, int64_t> whole;  // chunks fetched whole
};

PieceTraffic pieces_against(const std::string& content, const std::string& old, int64_t piece_size) {
  auto pieces_of = [piece_size](const std::string& chunk) {
    std::vector<std::string> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
    for (size_t at = 0; at < chunk.size();) {
      const size_t n = next_content_cut(bytes + at, chunk.size() - at, static_cast<size_t>(piece_size));
      out.push_back(chunk.substr(at, n));
      at += n;
    }
    return out;
  };
  std::set<std::string> old_chunks, old_pieces;
  for (const auto& [at, chunk] : content_chunks(old)) {
    old_chunks.insert(chunk);
    for (const std::string& p : pieces_of(chunk)) old_pieces.insert(p);
  }
  PieceTraffic t;
  for (const auto& [at, chunk] : content_chunks(content)) {
    if (old_chunks.count(chunk)) continue;
    const std::vector<std::string> pieces = pieces_of(chunk);
    if (std::none_of(pieces.begin(), pieces.end(), [&](const std::string& p) { return old_pieces.count(p) > 0; })) {
      t.whole[asset_of(chunk)] = static_cast<int64_t>(chunk.size());
      continue;
    }
    bool in_range = false;
    for (const std::string& p : pieces) {
      const bool held = old_pieces.count(p) > 0;
      if (!held) {
        t.rangeBytes += static_cast<int64_t>(p.size());
        if (!in_range) ++t.ranges;
      }
      in_range = !held;
    }
  }
  return t;
}

// A large file patched with piece indexes: only the changed pieces travel, as ranges; and
// whatever goes wrong on the way (the old copy damaged after the launcher learned its cut,
// an index that does not check out, a server that ignores ranges) costs bytes, never the
// result.
TEST_F(IncrementalE2E, ChangedPiecesTravelAsRangesAndEveryFaultFallsBackToChunks) {
  constexpr int64_t kPiece = 16384;
  piece_size_ = kPiece;
  const std::string archive = "Data/big/archive.pak";
  const std::string v1 = noise(3 << 20, 41);
  std::string inserted = v1;
  inserted.insert(v1.size() / 10, noise(1024, 42));
  std::string scattered = v1;
  for (int k = 0; k < 5; ++k) scattered.replace(static_cast<size_t>(k) * 600000 + 12345, 2048, noise(2048, 43 + k));
  std::string later = inserted;  // a second patch on top of the insertion
  later.replace(2 << 20, 4096, noise(4096, 50));

  enum class Fault { kNone, kDamagedOldCopy, kDamagedInstalled, kBadIndex, kNoRanges };
  struct Case {
    const char* name;
    std::string v2;
    Fault fault;
  } cases[] = {
      {"insertion near the start", inserted, Fault::kNone},
      {"scattered overwrites", scattered, Fault::kNone},
      {"old copy damaged after its cut was learned", later, Fault::kDamagedOldCopy},
      {"installed copy damaged after the install learned its cut", scattered, Fault::kDamagedInstalled},
      {"piece index does not check out", inserted, Fault::kBadIndex},
      {"server ignores ranges", inserted, Fault::kNoRanges},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const test::TempDir* dir : {&channel_, &game_, &tmp_}) {
      for (const auto& entry : stdfs::directory_iterator(dir->path())) stdfs::remove_all(entry.path());
    }
    const std::string tag = "pieces" + std::to_string(n++);
    write_client(tag + "-r1", 1, {{archive, v1}});
    auto server = serve(c.fault == Fault::kNoRanges ? "max_ranges 0;" : "");
    publish(tag + "-r1", "1.0.1", "r1");
    ASSERT_EQ(launcher(*server).exit_code, 0);

    // The old copy the patch starts from: release 1, or, for the damage, release 1 or 2 as
    // the install or a patch wrote it (its cut then comes from the index the launcher
    // fetched, and the file is not read again), damaged keeping its time.
    std::string old = v1;
    int64_t damaged_at = -1;
    if (c.fault == Fault::kDamagedInstalled) {
      std::string damaged = v1;
      damaged_at = static_cast<int64_t>(damaged.size()) - 100000;
      damaged[static_cast<size_t>(damaged_at)] ^= 0x5a;
      overwrite_keeping_time(game_.sub(archive), damaged);
    }
    if (c.fault == Fault::kDamagedOldCopy) {
      write_client(tag + "-mid", 2, {{archive, inserted}});
      publish(tag + "-mid", "1.0.2", "r2");
      ASSERT_EQ(launcher(*server).exit_code, 0);
      ASSERT_TRUE(read_bytes(game_.sub(archive)) == inserted);
      old = inserted;
      std::string damaged = inserted;
      damaged_at = static_cast<int64_t>(damaged.size()) - 100000;
      damaged[static_cast<size_t>(damaged_at)] ^= 0x5a;
      overwrite_keeping_time(game_.sub(archive), damaged);
    }

    const std::map<std::string, std::string> v2_files = write_client(tag + "-r2", 3, {{archive, c.v2}});
    publish(tag + "-r2", "1.0.3", "r3");
    const JsonDoc manifest = [&] {
      const JsonDoc pointer = parse_json(read_bytes(channel_.sub(publisher::kPointerPath)));
      return parse_json(read_bytes(channel_.sub(json_text(cJSON_GetObjectItem(pointer.get(), "sharedFiles"), "manifest"))));
    }();
    std::string index_path;
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, cJSON_GetObjectItem(manifest.get(), "files")) {
      if (json_text(f, "path") == archive) index_path = json_text(cJSON_GetObjectItem(f, "pieces"), "file");
    }
    ASSERT_FALSE(index_path.empty()) << "no piece index published for " << archive;
    if (c.fault == Fault::kBadIndex) {
      std::string bytes = read_bytes(channel_.sub(index_path));
      bytes[bytes.size() - 1] ^= 1;
      test::write_text(channel_.sub(index_path), bytes);
    }

    const size_t mark = settled_log(*server).size();
    const test::ProgramResult p = launcher(*server);
    ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("STAGE=1 0.00% 正在从本地文件复用未变更的数据…\n"), std::string::npos) << p.out;
    for (const auto& [rel, data] : v2_files) EXPECT_TRUE(read_bytes(game_.sub(rel)) == data) << rel << " differs";
    expect_staging_gone();

    // What travelled of the archive: ranges (206) and whole chunks (200) of its assets.
    int64_t range_bytes = 0;
    int32_t ranges = 0;
    std::map<std::string, int64_t> whole;
    for (const auto& e : since(settled_log(*server), mark)) {
      // Range probes (HEAD) carry nothing.
      if (e.method != "GET" || e.path.rfind("/simple/assets/", 0) != 0 || e.path == "/" + index_path) continue;
      if (e.status == 206) {
        range_bytes += e.body_bytes;
        ++ranges;
      } else if (e.status == 200) {
        whole[e.path] += e.body_bytes;
      }
    }
    const PieceTraffic expected = pieces_against(c.v2, old, kPiece);
    switch (c.fault) {
      case Fault::kNone:
        EXPECT_EQ(range_bytes, expected.rangeBytes);
        EXPECT_EQ(ranges, expected.ranges);
        EXPECT_EQ(whole, expected.whole);
        EXPECT_LT(range_bytes, static_cast<int64_t>(c.v2.size()) / 20);
        break;
      case Fault::kDamagedOldCopy:
      case Fault::kDamagedInstalled: {
        // The chunk whose old bytes were damaged comes whole; the rest as without damage.
        EXPECT_EQ(range_bytes, expected.rangeBytes);
        std::map<std::string, int64_t> want = expected.whole;
        for (const auto& [path, bytes] : assets_against(c.v2, &old, damaged_at)) {
          if (!assets_against(c.v2, &old).count(path)) want[path] = bytes;
        }
        EXPECT_EQ(whole, want);
        break;
      }
      case Fault::kBadIndex:
      case Fault::kNoRanges:
        // As without indexes: every chunk the old copy does not hold comes whole.
        EXPECT_EQ(range_bytes, 0);
        EXPECT_EQ(whole, assets_against(c.v2, &old));
        break;
    }
    runs_on_.erase(server.get());
  }
}

// A patch stopped while its ranges travel keeps what arrived of them (and the piece index);
// the next run asks only for the rest.
TEST_F(IncrementalE2E, InterruptedPiecePatchDoesNotFetchArrivedRangesAgain) {
  constexpr int64_t kPiece = 16384;
  piece_size_ = kPiece;
  const std::string archive = "Data/big/archive.pak";
  const std::string v1 = noise(3 << 20, 41);
  std::string v2 = v1;
  for (int k = 0; k < 5; ++k) v2.replace(static_cast<size_t>(k) * 600000 + 12345, 2048, noise(2048, 43 + k));
  write_client("resume-r1", 1, {{archive, v1}});
  const std::map<std::string, std::string> v2_files = write_client("resume-r2", 2, {{archive, v2}});
  auto slow = serve("location /simple/assets/ { limit_rate 8k; }");
  auto fast = serve();
  publish("resume-r1", "1.0.1", "r1");
  ASSERT_EQ(launcher(*fast).exit_code, 0);
  publish("resume-r2", "1.0.2", "r2");
  const PieceTraffic expected = pieces_against(v2, v1, kPiece);
  ASSERT_GT(expected.ranges, 1);
  int64_t travel = expected.rangeBytes;
  for (const auto& [path, bytes] : expected.whole) travel += bytes;

  // Stopped once about half of what travels has arrived: the index, then part of the rest.
  test::ProgramResult p = launcher(*slow, {"--stop-after-bytes", std::to_string(travel / 2)});
  EXPECT_EQ(p.exit_code, 2) << p.out << p.err;
  EXPECT_TRUE(read_bytes(game_.sub(archive)) == v1);

  const size_t mark = settled_log(*fast).size();
  p = launcher(*fast);
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  for (const auto& [rel, data] : v2_files) EXPECT_TRUE(read_bytes(game_.sub(rel)) == data) << rel << " differs";
  expect_staging_gone();
  int64_t range_bytes = 0;  // ranges and whole chunks of the archive
  for (const auto& e : since(settled_log(*fast), mark)) {
    EXPECT_FALSE(ends_with(e.path, ".pieces")) << "the piece index was fetched again";
    if (e.method == "GET" && e.path.rfind("/simple/assets/", 0) == 0) range_bytes += e.body_bytes;
  }
  EXPECT_GT(range_bytes, 0);
  EXPECT_LT(range_bytes, travel) << "what arrived before the stop was fetched again";
}

}  // namespace
}  // namespace kex
