// The package cache: its file names, a package fetched from nginx and handed back as its
// chunk files, what a complete or damaged zip or chunk leads to, the join some callers
// still make, and the clean-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/http.h"
#include "net/package_cache.h"
#include "support/digests.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::NginxServer;
using test::read_text;
using test::TempDir;
using test::write_text;

// Builds n bytes that depend only on n and seed, so a run is repeatable and chunks of different
// seeds hash to different digests; a part read back in the wrong place or order changes the joined
// string.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// Copies file and digest into the fixed fields with snprintf, so a longer value is cut to the
// field. An empty digest makes a chunk that the cache names by its index.
PackageChunk chunk(const char* file, int64_t bytes, const std::string& digest) {
  PackageChunk c;
  std::snprintf(c.file, sizeof c.file, "%s", file);
  c.bytes = bytes;
  std::snprintf(c.sha256, sizeof c.sha256, "%s", digest.c_str());
  return c;
}

// Returns the names sorted so tables can be compared without regard to listing order. A directory
// that cannot be listed yields an empty vector, which looks the same as an empty cache.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<FsDirEntry> entries;
  std::vector<std::string> names;
  if (fs_list_directory(dir.c_str(), &entries)) {
    for (const FsDirEntry& e : entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One table for the naming rules: an empty expected value means the call must return false, and
// then the output string is not checked.
TEST(PackageCacheTest, NamesInTheCache) {
  const std::string digest(64, 'a');
  const PackageChunk with_digest = chunk("simple/releases/x.part", 1, digest);
  const PackageChunk without = chunk("simple/releases/x.part", 1, "");
  struct Row {
    const char* name;
    std::function<bool(std::string*)> make;
    std::string expected;  // "" when the name must be refused
  };
  // Directories that make a path of exactly n bytes with the given tail.
  auto dir_for = [](size_t n, const std::string& tail) { return "/" + std::string(n - 1 - tail.size(), 'd'); };
  // The chunk tail is 16 + 64 + 5 = 85 bytes, so dir_for(2047, chunk_tail) is "/" followed by 1961
  // 'd's, and directory plus tail is exactly 2047 bytes.
  const std::string chunk_tail = "/simple-win-x64-" + digest + ".part";
  // A zip path of exactly 4096 bytes is not shorter than PACKAGE_ZIP_PATH_BYTES, so it is refused.
  const std::string zip_dir = dir_for(4096, "/simple-win-x64-1.2.3.zip");
  // The 2048-byte chunk path is refused while the 2047-byte one is accepted, which pins the chunk
  // path limit between them. Both rows pass an empty version because a digest name leaves the
  // version out.
  const std::string chunk_dir_2048 = dir_for(2048, chunk_tail);
  const std::string chunk_dir_2047 = dir_for(2047, chunk_tail);
  const Row rows[] = {
      {"zip with revision", [&](std::string* o) { return package_zip_path(o, "/cache", "win-x64", "1.2.3", "r5"); },
       "/cache/simple-win-x64-1.2.3-r5.zip"},
      {"zip without revision", [&](std::string* o) { return package_zip_path(o, "/cache", "win-x64", "1.2.3", ""); },
       "/cache/simple-win-x64-1.2.3.zip"},
      {"chunk by index with revision",
       [&](std::string* o) { return package_chunk_path(o, "/cache", "win-x64", "1.2.3", "r5", without, 7); },
       "/cache/simple-win-x64-1.2.3-r5-0007.part"},
      {"chunk by index without revision",
       [&](std::string* o) { return package_chunk_path(o, "/cache", "win-x64", "1.2.3", nullptr, without, 7); },
       "/cache/simple-win-x64-1.2.3-0007.part"},
      {"chunk by digest",
       [&](std::string* o) { return package_chunk_path(o, "/cache", "shared-maps", "1.2.3", "r5", with_digest, 7); },
       "/cache/simple-shared-maps-" + digest + ".part"},
      {"zip path of 4096 bytes",
       [&](std::string* o) { return package_zip_path(o, zip_dir.c_str(), "win-x64", "1.2.3", ""); }, ""},
      {"chunk path of 2048 bytes",
       [&](std::string* o) { return package_chunk_path(o, chunk_dir_2048.c_str(), "win-x64", "", "", with_digest, 0); },
       ""},
      {"chunk path of 2047 bytes",
       [&](std::string* o) { return package_chunk_path(o, chunk_dir_2047.c_str(), "win-x64", "", "", with_digest, 0); },
       chunk_dir_2047 + chunk_tail},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    // The call's result must match whether a name is expected, whatever is left in out after a
    // refusal.
    EXPECT_EQ(!row.expected.empty(), row.make(&out));
    if (!row.expected.empty()) {
      EXPECT_EQ(row.expected, out);
    }
  }

  // A default slot has an empty id and maps to "shared". An id of "shared" is not doubled into
  // "shared-shared". Any other id is appended after "shared-".
  SharedPackageSlot slot;
  std::string name;
  ASSERT_TRUE(package_name_for_slot(slot, &name));
  EXPECT_EQ("shared", name);
  std::snprintf(slot.id, sizeof slot.id, "shared");
  ASSERT_TRUE(package_name_for_slot(slot, &name));
  EXPECT_EQ("shared", name);
  std::snprintf(slot.id, sizeof slot.id, "maps");
  ASSERT_TRUE(package_name_for_slot(slot, &name));
  EXPECT_EQ("shared-maps", name);
}

// Stands in for the progress callback: the data pointer is the log itself. It keeps each report's
// stage and the done count of the last report, and lastDone stays -1 when no report came.
struct StageLog {
  std::vector<int32_t> stages;
  int64_t lastDone = -1;
  static void take(int32_t stage, int64_t done, int64_t, double, double, int32_t, int32_t, const char*,
                   void* data) {
    auto* log = static_cast<StageLog*>(data);
    log->stages.push_back(stage);
    log->lastDone = done;
  }
  int count(int32_t stage) const { return static_cast<int>(std::count(stages.begin(), stages.end(), stage)); }
};

// Three chunks on nginx, two with digests and one without.
struct PublishedPackage {
  TempDir root;
  // Sizes 300000 + 200000 + 123457 give an entry of 623457 bytes. The odd last size makes an
  // off-by-one in any chunk's count show up in the totals.
  std::string parts[3] = {pattern(300000, 1), pattern(200000, 2), pattern(123457, 3)};
  PackageEntry entry;
  PublishedPackage() {
    const char* files[3] = {"simple/releases/p0.part", "simple/releases/p1.part", "simple/releases/p2.part"};
    for (int i = 0; i < 3; ++i) {
      write_text(root.sub(files[i]), parts[i]);
      // Only the first two chunks carry digests, so the third is cached under its index name,
      // "-0002".
      entry.chunks.push_back(chunk(files[i], static_cast<int64_t>(parts[i].size()), i < 2 ? test::sha256_hex(parts[i]) : ""));
      entry.bytes += static_cast<int64_t>(parts[i].size());
    }
    entry.chunkCount = 3;
  }
  std::string zip() const { return parts[0] + parts[1] + parts[2]; }
};

// The bytes of a package as the installs read them: its parts one after another.
std::string read_parts(const PartedFile& package) {
  // Joins the parts in order and checks each part's declared size against its file, so a part that
  // claims the wrong length fails even when the joined bytes happen to match.
  std::string bytes;
  for (const FilePart& part : package.parts) {
    const std::string data = read_text(part.path);
    EXPECT_EQ(part.bytes, static_cast<int64_t>(data.size())) << part.path;
    bytes += data;
  }
  return bytes;
}

TEST(PackageCacheTest, APackageIsFetchedOnceAndReadFromItsCachedChunks) {
  PublishedPackage pkg;
  NginxServer server(pkg.root.path());
  http_set_extra_ca_file(server.ca_file().c_str());
  UpdateSession session;
  std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", server.base_url().c_str());
  session.baseUrlCount = 1;
  TempDir cache;
  // The package sits inside a larger operation: with 1000 bytes before it and 5000 after, the
  // total is 1000 + 623457 + 5000 = 629457. The last report must then say 1000 + 623457 = 624457.
  const int64_t before = 1000;
  const int64_t total = before + pkg.entry.bytes + 5000;
  // The reported path is the zip's name with revision, even on runs where no zip file exists.
  const std::string zip_path = cache.sub("simple-win-x64-1.2.3-r5.zip");
  char err[512] = "";
  auto download = [&](StageLog* log, PartedFile* package) {
    const PackageRequest request{cache.path().c_str(), "win-x64", "1.2.3", "r5", &pkg.entry};
    return package_download(&session, request, PackageProgress{before, total, ProgressSink{StageLog::take, log}},
                            package, ErrorBuffer{err, sizeof err});
  };
  // Counts GET lines in the access log. The later runs still count 3, which shows they sent no
  // request.
  auto gets = [&](size_t at_least) {
    size_t n = 0;
    for (const test::AccessEntry& e : server.access_log(at_least)) n += e.method == "GET";
    return n;
  };

  StageLog first;
  PartedFile package;
  ASSERT_TRUE(download(&first, &package)) << err;
  EXPECT_EQ(zip_path, package.path);
  // Not whole, because the package is handed back as three chunk files rather than as one zip.
  EXPECT_FALSE(package.whole());
  // The chunks, in order, under their digest or index names; no zip is written.
  EXPECT_EQ((std::vector<std::string>{cache.sub("simple-win-x64-" + test::sha256_hex(pkg.parts[0]) + ".part"),
                                      cache.sub("simple-win-x64-" + test::sha256_hex(pkg.parts[1]) + ".part"),
                                      cache.sub("simple-win-x64-1.2.3-r5-0002.part")}),
            (std::vector<std::string>{package.parts[0].path, package.parts[1].path, package.parts[2].path}));
  EXPECT_EQ(pkg.zip(), read_parts(package));
  // Exactly three cache files: the chunks alone, with no zip and no ".pending" left.
  EXPECT_EQ(names_in(cache.path()).size(), 3u);
  // One stage-3 report and it is the last one, so every stage-2 report came before completion.
  EXPECT_EQ(1, first.count(3));
  EXPECT_EQ(3, first.stages.back());
  EXPECT_EQ(before + pkg.entry.bytes, first.lastDone);
  EXPECT_EQ(3u, gets(3));

  // Every chunk cached: no request, the same reports as a download, the same parts.
  StageLog cached;
  ASSERT_TRUE(download(&cached, &package)) << err;
  // A fully cached package still reports stage 2 then stage 3, so callers see the same sequence
  // whether or not bytes moved.
  EXPECT_EQ((std::vector<int32_t>{2, 3}), cached.stages);
  EXPECT_EQ(before + pkg.entry.bytes, cached.lastDone);
  EXPECT_EQ(pkg.zip(), read_parts(package));

  // A complete zip an older launcher joined is the package as it is, without a report; a
  // zip one byte short is thrown away and the chunks serve.
  write_text(zip_path, pkg.zip());
  // A complete zip from an older run is returned as it is: no reports at all, and whole() is true.
  StageLog complete;
  ASSERT_TRUE(download(&complete, &package)) << err;
  EXPECT_TRUE(complete.stages.empty());
  EXPECT_TRUE(package.whole());
  EXPECT_EQ(pkg.zip(), read_parts(package));

  // One byte short, the zip is deleted (size -1 means the file is absent), and the cached chunks
  // serve without a new GET.
  write_text(zip_path, pkg.zip().substr(1));
  StageLog shorter;
  ASSERT_TRUE(download(&shorter, &package)) << err;
  EXPECT_EQ(3u, package.parts.size());
  EXPECT_EQ(pkg.zip(), read_parts(package));
  EXPECT_EQ(-1, fs_file_size(zip_path.c_str()));
  EXPECT_EQ(3u, gets(3));

  // What a package that cannot be read leaves for the next run: nothing of its own.
  cache_remove_package_files(package);
  // The parts here are the three chunk files and the short zip is already gone, so removing them
  // empties the cache.
  EXPECT_TRUE(names_in(cache.path()).empty());
}

// The format only asks chunk file names to differ: a zip that holds the same bytes twice
// may list one chunk digest under several names, in either letter case. They are one
// cache file, fetched once and read for every place it has in the zip.
TEST(PackageCacheTest, ARepeatedChunkIsOneCacheFileFetchedOnce) {
  const std::string a = pattern(300000, 1), b = pattern(200000, 2);
  // The same digest in upper case, listed by the fourth chunk. The cache must treat it as the same
  // file as the lower-case spelling.
  std::string upper = test::sha256_hex(a);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // FaultServer counts requests per path, which shows how many of the three names for a were
  // fetched.
  test::FaultServer server;
  PackageEntry entry;
  const struct {
    const char* file;
    const std::string* body;
    std::string digest;
  } chunks[] = {
      {"simple/releases/a.part", &a, test::sha256_hex(a)},
      {"simple/releases/b.part", &b, test::sha256_hex(b)},
      {"simple/releases/a-2.part", &a, test::sha256_hex(a)},
      {"simple/releases/a-3.part", &a, upper},
  };
  // The zip is a, b, a, a: 3 × 300000 + 200000 = 1100000 bytes, of which only 500000 need
  // downloading.
  std::string zip_bytes;
  for (const auto& c : chunks) {
    server.set_body(std::string("/") + c.file, *c.body);
    entry.chunks.push_back(chunk(c.file, static_cast<int64_t>(c.body->size()), c.digest));
    entry.bytes += static_cast<int64_t>(c.body->size());
    zip_bytes += *c.body;
  }
  entry.chunkCount = 4;
  UpdateSession session;
  std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", server.url("").c_str());
  session.baseUrlCount = 1;
  TempDir cache;

  StageLog log;
  PartedFile package;
  char err[512] = "";
  const PackageRequest request{cache.path().c_str(), "win-x64", "1.2.3", "", &entry};
  ASSERT_TRUE(package_download(&session, request, PackageProgress{0, entry.bytes, ProgressSink{StageLog::take, &log}},
                               &package, ErrorBuffer{err, sizeof err}))
      << err;
  EXPECT_EQ(zip_bytes, read_parts(package));
  // Only the sum is fixed, because any one of the three names for a may be the one fetched.
  EXPECT_EQ(1, server.requests("/simple/releases/a.part") + server.requests("/simple/releases/a-2.part") +
                   server.requests("/simple/releases/a-3.part"));
  EXPECT_EQ(1, server.requests("/simple/releases/b.part"));
  // Done reaches the full 1100000 bytes, so the repeats of a count as done although they were
  // downloaded once.
  EXPECT_EQ(entry.bytes, log.lastDone);
  const std::vector<std::string> cached = {"simple-win-x64-" + test::sha256_hex(a) + ".part",
                                           "simple-win-x64-" + test::sha256_hex(b) + ".part"};
  std::vector<std::string> expected = cached;
  std::sort(expected.begin(), expected.end());
  // Two files only, both under the lower-case digest, including the chunk listed in upper case.
  EXPECT_EQ(expected, names_in(cache.path()));
  // Every spelling of a current digest keeps its chunk.
  cache_remove_stale_chunks(cache.path().c_str(), "win-x64", entry);
  EXPECT_EQ(expected, names_in(cache.path()));
}

// A chunk whose digest is checked is still a chunk: a host that fails it is reported as a
// chunk failure with the host's status (bytes that miss the digest: the slow test).
TEST(PackageCacheTest, AFailedChunkIsReportedAsAChunkWhateverItsDigest) {
  const std::string body = pattern(1000, 3);
  test::FaultServer server;
  // The host answers 404 for the chunk, so no bytes reach the digest check and the status itself
  // goes into the message.
  server.set_route("/simple/releases/a.part", {.status = 404});
  PackageEntry entry;
  entry.chunks.push_back(chunk("simple/releases/a.part", static_cast<int64_t>(body.size()), test::sha256_hex(body)));
  entry.chunkCount = 1;
  entry.bytes = static_cast<int64_t>(body.size());
  UpdateSession session;
  std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", server.url("").c_str());
  session.baseUrlCount = 1;
  TempDir cache;
  PartedFile package;
  char err[512] = "";
  const PackageRequest request{cache.path().c_str(), "win-x64", "1.2.3", "", &entry};
  EXPECT_FALSE(package_download(&session, request, PackageProgress{0, entry.bytes, ProgressSink{}}, &package,
                                ErrorBuffer{err, sizeof err}));
  EXPECT_STREQ("分块下载失败（状态 404）", err);
}

// Each row damages one chunk in its own fresh cache and expects the same refusal: a truncated
// chunk with a digest, or a deleted chunk that would be named by index.
TEST(PackageCacheTest, AssemblyNeedsEveryChunkWhole) {
  PublishedPackage pkg;
  struct Row {
    const char* name;
    int damaged;      // chunk index
    bool truncate;    // else delete
  };
  const Row rows[] = {{"truncated chunk", 1, true}, {"missing chunk", 2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir cache;
    for (uint32_t i = 0; i < 3; ++i) {
      std::string path;
      ASSERT_TRUE(package_chunk_path(&path, cache.path().c_str(), "win-x64", "1.2.3", "", pkg.entry.chunks[i], i));
      std::string content = pkg.parts[i];
      // Truncation leaves chunk 1 at 199990 of its 200000 bytes. Deletion simply skips writing
      // that chunk.
      if (static_cast<int>(i) == row.damaged) {
        if (!row.truncate) continue;
        content.resize(content.size() - 10);
      }
      write_text(path, content);
    }
    const std::string zip = cache.sub("simple-win-x64-1.2.3.zip");
    char err[512] = "";
    const PackageRequest request{cache.path().c_str(), "win-x64", "1.2.3", "", &pkg.entry};
    EXPECT_FALSE(package_assemble(request, zip, ErrorBuffer{err, sizeof err}));
    // A short file and a missing file give the same message, and neither the zip nor its
    // ".pending" copy survives.
    EXPECT_STREQ("下载分块长度不正确", err);
    EXPECT_EQ(-1, fs_file_size(zip.c_str()));
    EXPECT_EQ(-1, fs_file_size((zip + ".pending").c_str()));
  }
}

TEST(PackageCacheTest, CleanUpsRemoveOnlyWhatNoCurrentPackageNeeds) {
  // d1 and d2 are the entry's current digests, while old stands for a chunk of another release.
  const std::string d1(64, '1'), d2(64, '2'), old(64, '0');
  PackageEntry entry;
  entry.chunks = {chunk("simple/releases/a", 1, d1), chunk("simple/releases/b", 1, d2)};
  // Schema 2 has no rule for shared packages. Schema 3 lists the slots base and maps. Schema 4
  // lists no slots, so every shared file is unlisted.
  ChannelPointer schema2, schema3, schema4;
  schema2.schema = 2;
  schema4.schema = 4;
  schema3.schema = 3;
  schema3.sharedPackageCount = 2;
  std::snprintf(schema3.sharedPackages[0].id, sizeof schema3.sharedPackages[0].id, "base");
  std::snprintf(schema3.sharedPackages[1].id, sizeof schema3.sharedPackages[1].id, "maps");

  const std::vector<std::string> files = {
      "simple-win-x64-" + d1 + ".part",
      "simple-win-x64-" + d1 + ".part.pending",
      "simple-win-x64-" + old + ".part",
      "simple-win-x64-" + old + ".part.pending",
      "simple-win-x64-1.2.3-0007.part",
      "simple-win-x64-1.2.3.zip",
      "simple-win-x64-1.2.3-r5.zip.pending",
      "simple-launcher-win-x64-2.4.3.zip",
      "simple-shared-" + d1 + ".part",
      "simple-shared-old-1.2.3.zip",
      "simple-shared-maps-" + d2 + ".part",
      "simple-shared-base-1.2.3-r5.zip",
      "notes.txt",
  };
  struct Row {
    const char* name;
    std::function<void(const char*)> clean;
    std::vector<std::string> removed;
  };
  // The "shared" row removes "simple-shared-maps-<d2>.part" although d2 is current: read as a
  // chunk of "shared", its digest part is "maps-<d2>". "simple-shared-<d1>.part" stays. Schema 3
  // keeps base and maps but drops the bare "shared" chunk and the zip of slot "old".
  const Row rows[] = {
      {"stale chunks of win-x64", [&](const char* c) { cache_remove_stale_chunks(c, "win-x64", entry); },
       {"simple-win-x64-" + old + ".part", "simple-win-x64-" + old + ".part.pending",
        "simple-win-x64-1.2.3-0007.part"}},
      // Longer package names that begin with the prefix go too.
      {"stale chunks of shared", [&](const char* c) { cache_remove_stale_chunks(c, "shared", entry); },
       {"simple-shared-maps-" + d2 + ".part"}},
      {"zips of win-x64", [&](const char* c) { cache_remove_package_zips(c, "win-x64"); },
       {"simple-win-x64-1.2.3.zip", "simple-win-x64-1.2.3-r5.zip.pending"}},
      {"zips of other releases",
       [&](const char* c) { cache_remove_zips_except(c, {"simple-win-x64-1.2.3.zip", "simple-shared-base-1.2.3-r5.zip"}); },
       {"simple-win-x64-1.2.3-r5.zip.pending", "simple-launcher-win-x64-2.4.3.zip", "simple-shared-old-1.2.3.zip"}},
      {"unlisted shared, schema 2", [&](const char* c) { cache_remove_unlisted_shared(c, schema2); }, {}},
      {"unlisted shared, schema 3", [&](const char* c) { cache_remove_unlisted_shared(c, schema3); },
       {"simple-shared-" + d1 + ".part", "simple-shared-old-1.2.3.zip"}},
      {"unlisted shared, schema 4", [&](const char* c) { cache_remove_unlisted_shared(c, schema4); },
       {"simple-shared-" + d1 + ".part", "simple-shared-old-1.2.3.zip", "simple-shared-maps-" + d2 + ".part",
        "simple-shared-base-1.2.3-r5.zip"}},
  };
  // Names that are not the launcher's own: a directory named like a zip or a chunk, and a
  // name that is not UTF-8 (on Windows such a name cannot even be spelled in UTF-8).
  const std::vector<std::string> foreign = {"simple-win-x64-" + old + ".part.d", "simple-win-x64-1.0.0.zip.d",
                                            "simple-win-x64-\xff" + old + ".part", "simple-\xff.zip"};
  // Every row starts from the same fresh cache, so each row's removed list is the whole effect of
  // that one clean-up.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir cache;
    for (const std::string& f : files) write_text(cache.sub(f), "x");
    // Directories named like a chunk or a zip, and files whose names are not UTF-8, must survive
    // every clean-up.
    ASSERT_TRUE(fs_make_dirs(cache.sub(foreign[0]).c_str()));
    ASSERT_TRUE(fs_make_dirs(cache.sub(foreign[1]).c_str()));
    write_text(cache.sub(foreign[2]), "x");
    write_text(cache.sub(foreign[3]), "x");
    row.clean(cache.path().c_str());
    std::vector<std::string> expected = files;
    expected.insert(expected.end(), foreign.begin(), foreign.end());
    // The expected listing is all files, plus the foreign names, minus exactly the row's removed
    // names.
    for (const std::string& gone : row.removed) expected.erase(std::find(expected.begin(), expected.end(), gone));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names_in(cache.path()));
    // The temporary directory's own removal takes UTF-8 names only.
    std::filesystem::remove(cache.sub(foreign[2]));
    std::filesystem::remove(cache.sub(foreign[3]));
  }
}

}  // namespace
}  // namespace kex
