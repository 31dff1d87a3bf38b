// The update check against a real HTTPS server serving channel pointers.
#include "channel/channel_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json_doc.h"
#include "net/package_cache.h"
#include "net/http.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

// 64 lower-case hex characters: a well-formed digest whose value matters only as text.
const std::string kDigest(64, 'a');

// A valid schema-2 pointer with a launcher part for this build.
std::string base_pointer() {
  // Sizes add up: the platform package has one chunk of 10 bytes, and the shared package has
  // chunks of 12 and 18 for a total of 30, so the release comes to 40. The shared chunks carry no
  // digest.
  return R"({"product":"kex-tessary-simple-update","schema":2,"version":"1.0.0","revision":"r7",)"
         R"("platforms":{"win-x64":{"entryPoint":"Client.exe","bytes":10,"installBytes":20,)"
         R"("chunks":[{"file":"simple/releases/p1","bytes":10,"sha256":")" + kDigest + R"("}]}},)"
         R"("shared":{"bytes":30,"installBytes":40,"chunks":[{"file":"simple/releases/s1","bytes":12},)"
         R"({"file":"simple/releases/s2","bytes":18}]},)"
         R"("launchers":{"version":"2.4.2","flavors":{"zu":{"platforms":{"linux-x64":)"
         R"({"entryPoint":"KexLauncher","bytes":5,"installBytes":5,"chunks":[{"file":"simple/releases/l1","bytes":5}]}}}}}})";
}

// Builds an array of count packages with ids p0, p1, and so on, each with one 1-byte chunk whose
// size matches the package's bytes. For count 2 the ids are p0 and p1.
std::string schema3_packages(int count) {
  std::string items;
  for (int i = 0; i < count; ++i) {
    if (i) items += ",";
    items += R"({"id":"p)" + std::to_string(i) +
             R"(","bytes":1,"installBytes":1,"chunks":[{"file":"simple/releases/x)" + std::to_string(i) +
             R"(","bytes":1}]})";
  }
  return "[" + items + "]";
}

// The package's bytes is count*chunk_bytes (computed as int64), so the size rule holds and only
// the count or chunk size is being tested: 5000 chunks of 1 byte give bytes 5000.
std::string package_with_chunks(int count, int64_t chunk_bytes = 1) {
  std::string chunks;
  for (int i = 0; i < count; ++i) {
    if (i) chunks += ",";
    chunks += R"({"file":"simple/releases/c)" + std::to_string(i) + R"(","bytes":)" + std::to_string(chunk_bytes) + "}";
  }
  return R"({"bytes":)" + std::to_string(count * chunk_bytes) + R"(,"installBytes":1,"chunks":[)" + chunks + "]}";
}

// Replaces (or with null text, removes) the member at a '/'-separated path.
void set_member(cJSON* doc, const std::string& path, const char* json_text) {
  // Walks the path from the root; where a segment names an array it steps into element 0, so
  // "platforms/win-x64/chunks/sha256" edits the first chunk's digest.
  cJSON* obj = doc;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      // Deleting first keeps the member unique; adding alone would append a second member with the
      // same name.
      cJSON_DeleteItemFromObjectCaseSensitive(obj, name.c_str());
      if (json_text) cJSON_AddItemToObject(obj, name.c_str(), cJSON_Parse(json_text));
      return;
    }
    cJSON* next = cJSON_GetObjectItemCaseSensitive(obj, name.c_str());
    if (cJSON_IsArray(next)) next = cJSON_GetArrayItem(next, 0);
    obj = next;
    start = slash + 1;
  }
}

class ChannelCheck : public testing::Test {
 protected:
  // One nginx instance for the whole suite serves subdirectories of root_ ("a", "b", "broken") as
  // separate hosts. The extra CA file lets the client accept that server's certificate.
  static void SetUpTestSuite() {
    root_ = new test::TempDir();
    server_ = new test::NginxServer(root_->path());
    http_set_extra_ca_file(server_->ca_file().c_str());
  }
  static void TearDownTestSuite() {
    // The server stops before the directory it serves is removed.
    delete server_;
    delete root_;
  }

  // Each test gets a fresh game directory (game_) and a session with one base URL, which points at
  // host directory "a".
  void SetUp() override {
    std::memset(err_, 0, sizeof err_);
    std::snprintf(s_.gameRoot, sizeof s_.gameRoot, "%s", game_.path().c_str());
    s_.baseUrlCount = 1;
    std::snprintf(s_.baseUrls[0], sizeof s_.baseUrls[0], "%s/a", server_->base_url().c_str());
  }

  // A file at <root>/<host_dir>/simple/latest.json is served at
  // <base_url>/<host_dir>/simple/latest.json.
  void publish(const std::string& host_dir, const std::string& text) {
    test::write_text(root_->sub(host_dir + "/simple/latest.json"), text);
  }
  // Every variant starts from the valid base pointer and changes one thing, so a failure points at
  // that change.
  std::string mutated(const std::function<void(cJSON*)>& change) {
    std::string text = base_pointer();
    JsonPtr doc = json_parse(text.data(), text.size());
    change(doc.get());
    return json_print(doc.get());
  }
  // Runs the whole check, fetch included, against host "a".
  int check(const std::string& pointer) {
    publish("a", pointer);
    return channel_check(&s_, err_, sizeof err_);
  }

  static test::TempDir* root_;
  static test::NginxServer* server_;
  test::TempDir game_;
  UpdateSession s_;
  char err_[512];
};
test::TempDir* ChannelCheck::root_ = nullptr;
test::NginxServer* ChannelCheck::server_ = nullptr;

TEST_F(ChannelCheck, ValidSchema2RecordsTheReleaseAndTheEstimate) {
  ASSERT_EQ(check(base_pointer()), 1) << err_;
  const ChannelPointer& c = s_.channel;
  EXPECT_EQ(c.schema, 2);
  EXPECT_STREQ(c.version, "1.0.0");
  EXPECT_STREQ(c.revision, "r7");
  // The title is kTitleFormat filled with the release label "1.0.0-r7".
  EXPECT_STREQ(c.title, "Orvane 1.0.0-r7 正式服");
  ASSERT_EQ(c.noteCount, 3);
  EXPECT_EQ(c.notes[0], "启动器将按冷/温/热档位增量下载变更资源与平台程序；支持断点续传。");
  EXPECT_EQ(c.sharedPackageCount, 1);
  EXPECT_STREQ(c.sharedPackages[0].id, "shared");
  EXPECT_EQ(c.sharedPackages[0].entry.chunkCount, 2u);
  EXPECT_STREQ(c.platformPackage.chunks[0].sha256, kDigest.c_str());
  EXPECT_EQ(c.hasLauncherPackage, 1);
  EXPECT_STREQ(c.launcherVersion, "2.4.2");
  EXPECT_EQ(s_.launcherUpdateRequired, 0);
  EXPECT_EQ(s_.clientUpdateAvailable, 1);  // nothing installed yet
  // 10 + 12 + 18 = 40, with nothing in the cache.
  EXPECT_EQ(s_.downloadEstimate, 40);
  EXPECT_EQ(c.checkCompleted, 1);
  EXPECT_EQ(c.clientReleaseValid, 1);
}

// The base pointer's release is 40 bytes: the platform package's one chunk of 10, and the
// shared package's chunks of 12 and 18.
TEST_F(ChannelCheck, EstimateCountsOnlyWhatTheCacheDoesNotHold) {
  ASSERT_EQ(check(base_pointer()), 1) << err_;
  // A copy, because each check() in the loop overwrites s_.channel while the lambdas still read c.
  const ChannelPointer c = s_.channel;
  // The cache lives inside the game directory, so each test's fresh game_ starts with an empty
  // cache.
  const std::string cache = game_.sub(".launcher-cache");
  auto chunk = [&](const char* name, const PackageEntry& e, uint32_t i) {
    std::string path;
    EXPECT_TRUE(package_chunk_path(&path, cache.c_str(), name, c.version, c.revision, e.chunks[i], i));
    return path;
  };
  auto zip = [&](const char* name) {
    std::string path;
    EXPECT_TRUE(package_zip_path(&path, cache.c_str(), name, c.version, c.revision));
    return path;
  };
  const PackageEntry& shared = c.sharedPackages[0].entry;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> files;  // path and size
    int64_t estimate;
  };
  // A partial chunk saves nothing: with 12 of 12 and 5 of 18 bytes present, the estimate is 40 -
  // 12 = 28, not 23. A joined platform zip of the right size removes its 10 bytes, and one of 9
  // bytes removes none.
  const Case cases[] = {
      {"empty cache", {}, 40},
      {"one shared chunk complete, the other partial",
       {{chunk("shared", shared, 0), 12}, {chunk("shared", shared, 1), 5}}, 28},
      {"platform zip joined earlier", {{zip(PACKAGE_NAME_PLATFORM), 10}}, 30},
      {"a zip of the wrong size counts for nothing", {{zip(PACKAGE_NAME_PLATFORM), 9}}, 40},
      {"everything there",
       {{chunk("shared", shared, 0), 12}, {chunk("shared", shared, 1), 18}, {chunk(PACKAGE_NAME_PLATFORM, c.platformPackage, 0), 10}},
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the previous case's files so that each estimate reflects only its own files.
    std::filesystem::remove_all(cache);
    for (const auto& [path, size] : k.files) test::write_text(path, std::string(size, 'x'));
    ASSERT_EQ(check(base_pointer()), 1) << err_;
    EXPECT_EQ(s_.downloadEstimate, k.estimate);
  }
}

TEST_F(ChannelCheck, EveryBrokenClientRuleGivesTheFormatMessage) {
  struct Row {
    const char* name;
    std::function<void(cJSON*)> change;
    bool ok;
  };
  // Texts are copied into the row: many are built on the fly.
  auto set = [](const char* path, const char* text) {
    // An empty optional means "remove the member", as distinct from an empty JSON text.
    std::optional<std::string> value;
    if (text) value = text;
    return [path, value](cJSON* d) { set_member(d, path, value ? value->c_str() : nullptr); };
  };
  // Quoted ids of 31 and 32 characters, either side of the longest id accepted.
  const std::string id31 = "\"" + std::string(31, 'a') + "\"";
  const std::string id32 = "\"" + std::string(32, 'a') + "\"";
  const std::string p17 = schema3_packages(17), p16 = schema3_packages(16);
  const std::string c5000 = package_with_chunks(5000), c5001 = package_with_chunks(5001);
  // 25165824 is exactly 24 MiB (24 * 1048576) and is accepted; one byte more is rejected.
  const std::string big_chunk = package_with_chunks(1, 25165825), max_chunk = package_with_chunks(1, 25165824);
  const std::string files = R"({"manifest":"simple/manifests/m.json","sha256":")" + kDigest +
                            R"(","bytes":100,"fileCount":3,"totalBytes":0})";
  // Turns the base pointer into schema 4: shared is replaced by a sharedFiles manifest reference,
  // and then one of its members may be changed or removed.
  auto schema4 = [files](const char* member, const char* text) {
    std::optional<std::string> value;
    if (text) value = text;
    return [files, member, value](cJSON* d) {
      set_member(d, "schema", "4");
      set_member(d, "shared", nullptr);
      set_member(d, "sharedFiles", files.c_str());
      if (member) set_member(d, (std::string("sharedFiles/") + member).c_str(), value ? value->c_str() : nullptr);
    };
  };
  auto schema3 = [](const std::string& packages) {
    return [packages](cJSON* d) {
      set_member(d, "schema", "3");
      set_member(d, "shared", nullptr);
      set_member(d, "sharedPackages", packages.c_str());
    };
  };
  // Uses two packages, p0 and p1, and overrides the first one's id; "p1" therefore collides with
  // the second.
  auto schema3_id = [schema3](std::string id) {
    return [schema3, id](cJSON* d) {
      schema3(schema3_packages(2))(d);
      set_member(d, "sharedPackages/id", id.c_str());
    };
  };
  // Limits covered include: whole-number schema 2-4, up to 16 shared packages, ids up to 31
  // characters that start with a lower-case letter or digit, up to 5000 chunks per package, and
  // chunks up to 24 MiB. A revision must be empty or "r" followed by 1-14 digits.
  const Row rows[] = {
      {"product in other case", set("product", "\"KEX-tessary-simple-update\""), false},
      {"product missing", set("product", nullptr), false},
      {"schema 2.0", set("schema", "2.0"), true},
      {"schema 2.5", set("schema", "2.5"), false},
      {"schema as text", set("schema", "\"2\""), false},
      {"schema 5", set("schema", "5"), false},
      {"schema 3 with 16 packages", schema3(p16), true},
      {"schema 3 with 17 packages", schema3(p17), false},
      {"schema 3 keeping shared", [schema3](cJSON* d) { schema3(schema3_packages(1))(d); set_member(d, "shared", "{}"); }, false},
      {"id of 31", schema3_id(id31), true},
      {"id of 32", schema3_id(id32), false},
      {"empty id", schema3_id("\"\""), false},
      {"id starting with -", schema3_id("\"-a\""), false},
      {"id starting with _", schema3_id("\"_a\""), false},
      {"id with upper case", schema3_id("\"aB\""), false},
      {"duplicate id", schema3_id("\"p1\""), false},
      {"schema 4", schema4(nullptr, nullptr), true},
      {"fileCount 0", schema4("fileCount", "0"), false},
      {"fileCount 100001", schema4("fileCount", "100001"), false},
      {"manifest bytes 33554433", schema4("bytes", "33554433"), false},
      {"totalBytes missing", schema4("totalBytes", nullptr), false},
      {"upper-case manifest digest", schema4("sha256", ("\"" + std::string(64, 'A') + "\"").c_str()), false},
      {"manifest outside manifests", schema4("manifest", "\"simple/assets/m.json\""), false},
      {"5000 chunks", set("shared", c5000.c_str()), true},
      {"5001 chunks", set("shared", c5001.c_str()), false},
      {"chunk of 24 MiB", set("shared", max_chunk.c_str()), true},
      {"chunk over 24 MiB", set("shared", big_chunk.c_str()), false},
      {"chunk names equal but for case", set("shared/chunks", R"([{"file":"simple/releases/A","bytes":12},{"file":"simple/releases/a","bytes":18}])"), false},
      {"chunk outside releases", set("shared/chunks", R"([{"file":"simple/assets/a","bytes":30}])"), false},
      {"chunk sizes one short", set("shared/bytes", "31"), false},
      {"shared with an entry point", set("shared/entryPoint", "\"Client.exe\""), false},
      {"platform without entry point", set("platforms/win-x64/entryPoint", nullptr), false},
      {"platform entry point in lower case", set("platforms/win-x64/entryPoint", "\"client.exe\""), true},
      // A chunk may have no digest (the shared chunks of the base pointer have none), but
      // one it has must be readable: a broken one would leave the chunk unchecked.
      {"chunk digest of 63", set("platforms/win-x64/chunks/sha256", ("\"" + std::string(63, 'a') + "\"").c_str()), false},
      {"chunk digest of 65", set("platforms/win-x64/chunks/sha256", ("\"" + std::string(65, 'a') + "\"").c_str()), false},
      {"chunk digest not hex", set("platforms/win-x64/chunks/sha256", ("\"" + std::string(63, 'a') + "g\"").c_str()), false},
      {"empty chunk digest", set("platforms/win-x64/chunks/sha256", "\"\""), false},
      {"chunk digest as a number", set("platforms/win-x64/chunks/sha256", "12"), false},
      {"chunk digest null", set("platforms/win-x64/chunks/sha256", "null"), false},
      {"upper-case chunk digest", set("platforms/win-x64/chunks/sha256", ("\"" + std::string(64, 'F') + "\"").c_str()), true},
      {"no chunk digest", set("platforms/win-x64/chunks/sha256", nullptr), true},
      {"broken digest of a shared chunk", set("shared/chunks/sha256", "\"xyz\""), false},
      {"revision r alone", set("revision", "\"r\""), false},
      {"revision upper R", set("revision", "\"R1\""), false},
      {"revision letter after digits", set("revision", "\"r1a\""), false},
      {"revision of 16", set("revision", ("\"r" + std::string(15, '1') + "\"").c_str()), false},
      {"revision of 15", set("revision", ("\"r" + std::string(14, '1') + "\"").c_str()), true},
      {"empty revision", set("revision", "\"\""), true},
      {"version of two groups", set("version", "\"2.4\""), false},
      {"version of five groups", set("version", "\"1.2.3.4.5\""), false},
      {"version with a letter", set("version", "\"1.2.3a\""), false},
      {"installBytes 0", set("shared/installBytes", "0"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared so that a row's expected message cannot be a leftover from an earlier row.
    std::memset(err_, 0, sizeof err_);
    int got = check(mutated(r.change));
    EXPECT_EQ(got, r.ok ? 1 : 0);
    if (r.ok) {
      EXPECT_EQ(s_.channel.clientReleaseValid, 1) << err_;
    } else {
      EXPECT_STREQ(err_, "简化更新通道格式不合法");
      // A rejected pointer leaves the channel record reset, with no schema, no chunks and no
      // completed check, rather than half filled.
      EXPECT_EQ(s_.channel.schema, 0);
      EXPECT_EQ(s_.channel.platformPackage.chunkCount, 0u);
      EXPECT_EQ(s_.channel.checkCompleted, 0);
    }
  }
  // A digest in upper case is kept as given; the downloads compare digests ignoring case.
  const std::string upper(64, 'F');
  // Run outside the table to check the stored text itself, not just acceptance.
  ASSERT_EQ(check(mutated(set("platforms/win-x64/chunks/sha256", ("\"" + upper + "\"").c_str()))), 1);
  EXPECT_STREQ(s_.channel.platformPackage.chunks[0].sha256, upper.c_str());
}

TEST_F(ChannelCheck, InstalledReleaseDecidesTheClientUpdate) {
  struct Row {
    const char* installed;  // the install result document, or null for none
    const char* channel_revision;
    int available;
  };
  const Row rows[] = {
      {nullptr, "r7", 1},
      {R"({"state":"installed","version":"1.0.0","revision":"r7"})", "r7", 0},
      {R"({"state":"installed","version":"1.0.0.0","revision":"r7"})", "r7", 1},
      {R"({"state":"installed","version":"1.0.0"})", "r7", 1},
      {R"({"state":"installed","version":"1.0.0"})", "", 0},
      {R"({"state":"installed","version":"1.0.0","revision":"r7"})", "", 1},
      {R"({"state":"installed","version":"1.0.1","revision":"r7"})", "r7", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.installed ? r.installed : "none") + " vs " + r.channel_revision);
    // Removes the previous row's result file; when there is none, the call simply fails and
    // nothing changes.
    std::remove((game_.path() + "/.update-result.json").c_str());
    if (r.installed) test::write_text(game_.sub(".update-result.json"), r.installed);
    // Turns the revision into a JSON string literal for set_member; an empty revision becomes "".
    std::string rev = std::string("\"") + r.channel_revision + "\"";
    ASSERT_EQ(check(mutated([&](cJSON* d) { set_member(d, "revision", rev.c_str()); })), 1) << err_;
    EXPECT_EQ(s_.clientUpdateAvailable, r.available);
    // The estimate is the full 40 bytes whenever an update is available, because the cache is
    // empty.
    EXPECT_EQ(s_.downloadEstimate, r.available ? 40 : 0);
  }
}

TEST_F(ChannelCheck, LauncherReleaseAndTheLauncherOnlySuccess) {
  auto launcher = [](const char* version) {
    return [version](cJSON* d) { set_member(d, "launchers/version", version); };
  };
  ASSERT_EQ(check(mutated(launcher("\"2.4.1\""))), 1);
  // The base pointer's 2.4.2 requires nothing, while the older 2.4.1 does.
  EXPECT_EQ(s_.launcherUpdateRequired, 1);  // different, not newer, is enough

  // With self-update disabled, a known launcher release is still recorded but never marked as
  // required.
  s_.selfUpdateDisabled = 1;
  ASSERT_EQ(check(mutated(launcher("\"2.4.1\""))), 1);
  EXPECT_EQ(s_.launcherUpdateRequired, 0);
  EXPECT_EQ(s_.channel.hasLauncherPackage, 1);
  // With self-update disabled, a layout this launcher cannot read is simply a bad channel.
  EXPECT_EQ(check(mutated([](cJSON* d) { set_member(d, "launchers/version", "\"3.0.0\""); set_member(d, "schema", "9"); })), 0);
  EXPECT_STREQ(err_, "简化更新通道格式不合法");
  // Restored so the cases below run with self-update allowed.
  s_.selfUpdateDisabled = 0;

  // Launcher-only success: schema 9 is unreadable, but launcher 3.0.0 is recorded and required,
  // and the notice is set. The client fields stay empty, and checkCompleted stays 0.
  ASSERT_EQ(check(mutated([](cJSON* d) { set_member(d, "launchers/version", "\"3.0.0\""); set_member(d, "schema", "9"); })), 1);
  EXPECT_STREQ(s_.launcherNotice, "当前启动器版本过旧，正在自动升级启动器");
  EXPECT_EQ(s_.launcherUpdateRequired, 1);
  EXPECT_STREQ(s_.channel.launcherVersion, "3.0.0");
  EXPECT_EQ(s_.channel.launcherPackage.chunkCount, 1u);
  EXPECT_EQ(s_.channel.schema, 0);
  EXPECT_EQ(s_.channel.sharedPackageCount, 0);
  EXPECT_EQ(s_.channel.platformPackage.chunkCount, 0u);
  EXPECT_EQ(s_.channel.checkCompleted, 0);
  EXPECT_EQ(s_.channel.clientReleaseValid, 0);

  // An unusable launcher part only means no launcher release is known.
  ASSERT_EQ(check(mutated([](cJSON* d) { set_member(d, "launchers/flavors/zu/platforms/linux-x64/entryPoint", "\"Other\""); })), 1);
  EXPECT_EQ(s_.channel.hasLauncherPackage, 0);
  EXPECT_EQ(s_.channel.launcherPackage.chunkCount, 0u);
  EXPECT_EQ(s_.channel.launcherVersion[0], '\0');

  // Nor is a launcher package whose chunk digest cannot be read: the program would run unchecked.
  ASSERT_EQ(check(mutated([](cJSON* d) {
              set_member(d, "launchers/version", "\"2.4.1\"");
              set_member(d, "launchers/flavors/zu/platforms/linux-x64/chunks/sha256", "\"not a digest\"");
            })),
            1);
  EXPECT_EQ(s_.channel.hasLauncherPackage, 0);
  EXPECT_EQ(s_.launcherUpdateRequired, 0);
}

TEST_F(ChannelCheck, FallbackHostOnlyWhenThePrimaryGivesNoDocument) {
  s_.baseUrlCount = 2;
  // "/missing" has no published pointer, so the first host gives no document and host "b" answers.
  std::snprintf(s_.baseUrls[0], sizeof s_.baseUrls[0], "%s/missing", server_->base_url().c_str());
  std::snprintf(s_.baseUrls[1], sizeof s_.baseUrls[1], "%s/b", server_->base_url().c_str());
  publish("b", base_pointer());
  ASSERT_EQ(channel_check(&s_, err_, sizeof err_), 1) << err_;

  // A primary that answers 200 with a broken document is not skipped.
  std::snprintf(s_.baseUrls[0], sizeof s_.baseUrls[0], "%s/broken", server_->base_url().c_str());
  // A truncated JSON text served with status 200.
  publish("broken", "{\"product\":");
  EXPECT_EQ(channel_check(&s_, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "简化更新通道格式不合法");

  // Nobody answers.
  s_.baseUrlCount = 1;
  // Port 1 on the loopback address has nothing listening, so the connection fails and the
  // unreachable message is reported.
  std::snprintf(s_.baseUrls[0], sizeof s_.baseUrls[0], "https://127.0.0.1:1");
  EXPECT_EQ(channel_check(&s_, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "无法连接简化更新服务器");
  EXPECT_EQ(s_.channel.clientReleaseValid, 0);
}

// A pointer of n bytes: the base pointer with a member the check does not read.
std::string pointer_of_size(size_t n) {
  std::string text = base_pointer();
  const std::string head = ",\"padding\":\"";
  text.pop_back();  // the closing brace
  text += head + std::string(n - text.size() - head.size() - 2, 'x') + "\"}";
  return text;
}

// The largest document is read; one byte more is no answer.
TEST_F(ChannelCheck, APointerUpTo32MiBIsRead) {
  // 33554431 is 32 MiB minus one byte, the largest document that is read.
  ASSERT_EQ(check(pointer_of_size(33554431)), 1) << err_;

  // At exactly 32 MiB the answer counts as none, so the error is the unreachable message, not the
  // format message.
  EXPECT_EQ(check(pointer_of_size(33554432)), 0);
  EXPECT_STREQ(err_, "无法连接简化更新服务器");
  EXPECT_EQ(s_.channel.clientReleaseValid, 0);

  // It counts as no answer: the next host is asked.
  s_.baseUrlCount = 2;
  std::snprintf(s_.baseUrls[1], sizeof s_.baseUrls[1], "%s/b", server_->base_url().c_str());
  publish("b", base_pointer());
  // The oversized answer from "a" is skipped and host "b"'s pointer is used.
  ASSERT_EQ(check(pointer_of_size(33554432)), 1) << err_;
  EXPECT_EQ(s_.channel.clientReleaseValid, 1);
}

// A host that drips its head ends its fetch at the head deadline; the next host is asked.
TEST(ChannelFetch, EveryHostHasTheHeadDeadline) {
  test::FaultServer dripping, fine;
  std::vector<std::pair<std::string, std::string>> lines;
  for (int i = 0; i < 20; ++i) lines.emplace_back("X-Line-" + std::to_string(i), "dripped");
  dripping.set_route("/simple/latest.json",
                     {.body = "dripped", .headLineGap = std::chrono::milliseconds(100), .headers = lines});
  fine.set_body("/simple/latest.json", "fine");
  UpdateSession s;
  s.baseUrlCount = 2;
  std::snprintf(s.baseUrls[0], sizeof s.baseUrls[0], "%s", dripping.url("").c_str());
  std::snprintf(s.baseUrls[1], sizeof s.baseUrls[1], "%s", fine.url("").c_str());
  HttpDocumentLimits limits;
  limits.headDeadline = std::chrono::milliseconds(300);
  std::string body;
  // Uses channel_fetch_document directly, so no pointer validation is involved and the raw body is
  // compared.
  ASSERT_TRUE(channel_fetch_document(&s, "simple/latest.json", &body, limits));
  EXPECT_EQ("fine", body);

  s.baseUrlCount = 1;
  EXPECT_FALSE(channel_fetch_document(&s, "simple/latest.json", &body, limits));
  // A failed fetch also empties body, clearing the "fine" left by the previous call.
  EXPECT_EQ("", body);
}

}  // namespace
}  // namespace kex
