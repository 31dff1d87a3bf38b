// Fetching the shared-files manifest from the channel's hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/sha256.h"
#include "fs/fs.h"
#include "net/package_cache.h"
#include "support/fault_server.h"
#include "support/gzip_text.h"
#include "support/temp_dir.h"
#include "update/manifest_fetch.h"
#include "update/shared_manifest.h"

namespace kex {
namespace {

using test::FaultRoute;
using test::FaultServer;

constexpr char kPath[] = "simple/manifests/m1.json";
const std::string kRoute = std::string("/") + kPath;
const std::string kDig(64, 'd');

std::string whole(const std::string& path, int64_t size) {
  return R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + kDig +
         R"(","file":"simple/assets/)" + std::to_string(size) + R"("})";
}

std::string chunked(const std::string& path, int64_t size, const std::vector<int64_t>& chunks) {
  std::string list;
  for (int64_t b : chunks) {
    list += (list.empty() ? "" : ",") + std::string(R"({"file":"simple/assets/c","bytes":)") + std::to_string(b) +
            R"(,"sha256":")" + kDig + R"("})";
  }
  return R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + kDig +
         R"(","chunks":[)" + list + "]}";
}

std::string document(const std::vector<std::string>& files) {
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "" : ",") + f;
  return R"({"schema":4,"files":[)" + list + "]}";
}

const std::string kGood = document({whole("Data/a.bin", 3), chunked("Sound/big.pak", 5, {2, 3})});

// Two hosts as base URLs 0 and 1; the pointer announces kGood (2 files, 8 bytes).
struct Channel {
  FaultServer host[2];
  UpdateSession session;
  test::TempDir cache;

  Channel() {
    for (int i = 0; i < 2; ++i) {
      std::snprintf(session.baseUrls[i], sizeof session.baseUrls[i], "%s", host[i].url("").c_str());
    }
    session.baseUrlCount = 2;
    announce(kGood, 2, 8);
  }

  void announce(const std::string& doc, uint32_t files, int64_t total) {
    ChannelPointer& c = session.channel;
    c.schema = 4;
    c.hasSharedFiles = 1;
    std::snprintf(c.manifestPath, sizeof c.manifestPath, "%s", kPath);
    c.manifestBytes = static_cast<int64_t>(doc.size());
    sha256_hex_of_buffer(doc.data(), doc.size(), c.manifestSha256);
    c.manifestFileCount = files;
    c.manifestTotalBytes = total;
  }

  // The message of a failed load ("" when it succeeded); a failure leaves nothing behind.
  std::string load(SharedFileManifest* m) {
    char err[512] = "untouched";
    if (manifest_load(&session, cache.path(), m, err, sizeof err)) return "";
    EXPECT_TRUE(m->entries.empty() && m->records.empty());
    return err;
  }
};

TEST(ManifestLoad, HostsAreAskedInOrderUntilOneAnswers200) {
  const std::string longer = kGood + " ";
  std::string other = kGood;
  other[other.size() - 2] = ' ';  // same length, other bytes
  struct Row {
    const char* name;
    FaultRoute route[2];
    const char* message;
    int requests[2];
  } rows[] = {
      {"first host has it", {{.body = kGood}, {.body = kGood}}, "", {1, 0}},
      {"404, then the second host", {{.status = 404}, {.body = kGood}}, "", {1, 1}},
      {"dropped, then the second host", {{.drop = true}, {.body = kGood}}, "", {1, 1}},
      {"cut short, then the second host", {{.body = kGood, .truncateAfter = 10}, {.body = kGood}}, "", {1, 1}},
      {"nobody has it", {{.status = 404}, {.status = 500}}, kMsgManifestDownload, {1, 1}},
      // A host that answers 200 with another document is believed to be wrong, not
      // unlucky: the load fails there and the next host is not asked.
      {"one byte more", {{.body = longer}, {.body = kGood}}, kMsgManifestDownload, {1, 0}},
      {"one byte less", {{.body = kGood.substr(1)}, {.body = kGood}}, kMsgManifestDownload, {1, 0}},
      {"right length, wrong digest", {{.body = other}, {.body = kGood}}, kMsgManifestDigest, {1, 0}},
  };
  for (const Row& r : rows) {
    Channel ch;
    for (int i = 0; i < 2; ++i) ch.host[i].set_route(kRoute, r.route[i]);
    SharedFileManifest m;
    EXPECT_EQ(r.message, ch.load(&m)) << r.name;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(r.requests[i], ch.host[i].requests(kRoute)) << r.name << " host " << i;
    if (*r.message == '\0') {
      ASSERT_EQ(2u, m.entries.size()) << r.name;
      EXPECT_EQ("Sound/big.pak", m.entries[1].path);
      EXPECT_EQ(2, m.entries[1].chunkCount);
      EXPECT_STREQ("Data/a.bin", m.records[0].path);
    }
  }
}

// Documents that are exactly what the pointer announced, and still hostile.
TEST(ManifestLoad, HostileEntriesAreRefusedWithTheirMessage) {
  struct Row {
    const char* name;
    std::string doc;
    int64_t total;
    const char* message;
  } rows[] = {
      {"escapes the game directory", document({whole("Data/../../etc/x", 1), whole("Data/b", 1)}), 2,
       kMsgManifestEntry},
      {"the player's own files", document({whole("Data/UserData/save.dat", 1), whole("Data/b", 1)}), 2,
       kMsgManifestEntry},
      {"the same file in another case", document({whole("Data/Sub/A.bin", 1), whole("data/sub/a.BIN", 1)}), 2,
       kMsgManifestDuplicate},
      {"sizes do not add up to the total", document({whole("Data/a", 1), whole("Data/b", 1)}), 3,
       kMsgManifestTotal},
      {"chunks short of the size", document({whole("Data/a", 1), chunked("Data/b", 6, {2, 3})}), 7,
       kMsgManifestChunkSum},
      {"chunks past the size", document({whole("Data/a", 1), chunked("Data/b", 4, {2, 3})}), 5,
       kMsgManifestChunkSum},
  };
  for (const Row& r : rows) {
    Channel ch;
    ch.announce(r.doc, 2, r.total);
    ch.host[0].set_body(kRoute, r.doc);
    SharedFileManifest m;
    EXPECT_EQ(r.message, ch.load(&m)) << r.name;
  }
}


// The manifest is a file of the download cache: an attempt that breaks off leaves what it
// had, and the next attempt (the next host, or the next run) asks only for the rest.
TEST(ManifestLoad, ARetryContinuesWhereTheLastAttemptStopped) {
  Channel ch;
  const std::string cached = ch.cache.sub(manifest_cache_name(ch.session.channel));
  ch.host[0].set_route(kRoute, {.body = kGood, .truncateAfter = 10});
  ch.host[1].set_route(kRoute, {.body = kGood, .truncateAfter = 30});  // of what it sends
  SharedFileManifest m;
  EXPECT_EQ(kMsgManifestDownload, ch.load(&m));
  ASSERT_TRUE(ch.host[1].last_request(kRoute).has_value());
  EXPECT_EQ("bytes=10-", ch.host[1].last_request(kRoute)->header("Range").value_or("none"));
  EXPECT_EQ(40, fs_file_size((cached + ".pending").c_str()));

  // The next run: the first host has it whole now and sends only the missing tail.
  ch.host[0].set_route(kRoute, {.body = kGood});
  ASSERT_EQ("", ch.load(&m));
  EXPECT_EQ("bytes=40-", ch.host[0].last_request(kRoute)->header("Range").value_or("none"));
  EXPECT_EQ(10 + static_cast<int64_t>(kGood.size()) - 40, ch.host[0].body_bytes(kRoute));
  EXPECT_EQ(2u, m.entries.size());

  // A finished copy is read again without a request while its digest holds; one whose
  // bytes changed is thrown away and fetched afresh.
  const int before = ch.host[0].requests(kRoute);
  ASSERT_EQ("", ch.load(&m));
  EXPECT_EQ(before, ch.host[0].requests(kRoute));
  std::string damaged = kGood;
  damaged[0] = ' ';
  test::write_text(cached, damaged);
  ASSERT_EQ("", ch.load(&m));
  EXPECT_EQ(before + 1, ch.host[0].requests(kRoute));
  EXPECT_EQ(kGood, test::read_text(cached));
}

// The cache's clean-ups and the manifest's file live side by side: the package clean-ups
// that run before an update leave a half-fetched manifest to be resumed, a fetch removes
// the manifests of other releases, and a finished update removes its own.
TEST(ManifestLoad, TheCacheCleanUpsKeepTheManifestBeingFetched) {
  Channel ch;
  const std::string name = manifest_cache_name(ch.session.channel);
  const std::string old_name = "simple-manifest-" + std::string(64, 'a') + ".json";
  test::write_text(ch.cache.sub(name + ".pending"), kGood.substr(0, 20));
  test::write_text(ch.cache.sub(old_name), "old release");
  test::write_text(ch.cache.sub(old_name + ".pending"), "old");
  test::write_text(ch.cache.sub("simple-manifest-notes.txt"), "not a manifest");

  ch.session.channel.sharedPackageCount = 0;
  cache_remove_unlisted_shared(ch.cache.path().c_str(), ch.session.channel);
  cache_remove_zips_except(ch.cache.path().c_str(), {});
  cache_remove_stale_chunks(ch.cache.path().c_str(), PACKAGE_NAME_PLATFORM, PackageEntry{});
  cache_remove_stale_chunks(ch.cache.path().c_str(), "manifest", PackageEntry{});
  EXPECT_EQ(20, fs_file_size(ch.cache.sub(name + ".pending").c_str()));

  ch.host[0].set_body(kRoute, kGood);
  SharedFileManifest m;
  ASSERT_EQ("", ch.load(&m));
  EXPECT_EQ("bytes=20-", ch.host[0].last_request(kRoute)->header("Range").value_or("none"));
  std::vector<FsDirEntry> entries;
  ASSERT_TRUE(fs_list_directory(ch.cache.path().c_str(), &entries));
  std::vector<std::string> names;
  for (const FsDirEntry& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{name, "simple-manifest-notes.txt"}), names);

  manifest_cache_remove_except(ch.cache.path(), "");
  EXPECT_EQ(-1, fs_file_size(ch.cache.sub(name).c_str()));
  EXPECT_EQ(14, fs_file_size(ch.cache.sub("simple-manifest-notes.txt").c_str()));
}

// The manifest travels compressed where a host has a compressed copy; its length and digest
// are those of the plain document, and whatever a compressed answer gets wrong ends in the
// plain document or a clean failure, never in bytes that pass for it.
TEST(ManifestLoad, TheManifestTravelsCompressedAndIsCheckedDecoded) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) files.push_back(whole("Data/file" + std::to_string(i) + ".bin", 1));
  const std::string big = document(files);
  std::string other = big;
  other[other.size() - 2] = ' ';  // same length, other bytes
  const std::string gz = test::gzip_text(big, 9);
  const int64_t cut = static_cast<int64_t>(gz.size() / 2);
  const std::string bomb = test::gzip_text(big + std::string(16 << 20, ' '), 9);
  struct Row {
    const char* name;
    FaultRoute route[2];
    const char* message;
    int requests[2];
    const char* encoding[2];  // Accept-Encoding of each host's last request
    bool ranged[2];           // whether that request asked for a range
  } rows[] = {
      {"compressed copy", {{.body = big, .gzipBody = gz}, {}}, "", {1, 0}, {"gzip", ""}, {false, false}},
      {"server without compression", {{.body = big}, {}}, "", {1, 0}, {"gzip", ""}, {false, false}},
      {"copy of another document: plain again",
       {{.body = big, .gzipBody = test::gzip_text(other)}, {}}, "", {2, 0}, {"identity", ""}, {false, false}},
      {"copy that decodes past the length: plain again",
       {{.body = big, .gzipBody = bomb}, {}}, "", {2, 0}, {"identity", ""}, {false, false}},
      {"cut mid-way: the next host sends the plain rest",
       {{.body = big, .truncateAfter = cut, .gzipBody = gz}, {.body = big, .gzipBody = gz}}, "", {1, 1},
       {"gzip", "identity"}, {false, true}},
      // The range of a compressed copy is no range of the document: refused, then asked
      // plainly from the start, and refused again by its length.
      {"range answered compressed",
       {{.body = big, .truncateAfter = cut, .gzipBody = gz}, {.body = big, .gzipBody = gz, .gzipAlways = true}},
       kMsgManifestDownload, {2, 2}, {"identity", "identity"}, {false, true}},
      {"both copies of another document",
       {{.body = other, .gzipBody = test::gzip_text(other)}, {}}, kMsgManifestDigest, {2, 0}, {"identity", ""},
       {false, false}},
  };
  for (const Row& r : rows) {
    Channel ch;
    ch.announce(big, 40, 40);
    for (int i = 0; i < 2; ++i) ch.host[i].set_route(kRoute, r.route[i]);
    SharedFileManifest m;
    EXPECT_EQ(r.message, ch.load(&m)) << r.name;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(r.requests[i], ch.host[i].requests(kRoute)) << r.name << " host " << i;
      const auto last = ch.host[i].last_request(kRoute);
      if (!last) continue;
      EXPECT_EQ(r.encoding[i], last->header("Accept-Encoding").value_or("none")) << r.name << " host " << i;
      EXPECT_EQ(r.ranged[i], last->header("Range").has_value()) << r.name << " host " << i;
    }
    if (*r.message == '\0') {
      EXPECT_EQ(40u, m.entries.size()) << r.name;
      EXPECT_EQ(big, test::read_text(ch.cache.sub(manifest_cache_name(ch.session.channel)))) << r.name;
    } else {
      EXPECT_EQ(-1, fs_file_size(ch.cache.sub(manifest_cache_name(ch.session.channel) + ".pending").c_str()))
          << r.name;
    }
  }

  // On the wire the compressed copy is all that moves.
  Channel ch;
  ch.announce(big, 40, 40);
  ch.host[0].set_route(kRoute, {.body = big, .gzipBody = gz});
  SharedFileManifest m;
  ASSERT_EQ("", ch.load(&m));
  EXPECT_EQ(static_cast<int64_t>(gz.size()), ch.host[0].body_bytes(kRoute));
  EXPECT_LT(ch.host[0].body_bytes(kRoute) * 3, static_cast<int64_t>(big.size()));
}

}  // namespace
}  // namespace kex
