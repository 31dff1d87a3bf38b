#include "update/local_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "support/digests.h"
#include "support/temp_dir.h"
#include "update/update_messages.h"

namespace kex {
namespace {

namespace stdfs = std::filesystem;

// A game directory, the manifest of the release being installed and what the state cache
// remembers about the files the last install left.
struct Game {
  test::TempDir dir;
  UpdateSession session;
  SharedFileManifest manifest;
  std::string cacheDoc;

  Game() { std::snprintf(session.gameRoot, sizeof session.gameRoot, "%s", dir.path().c_str()); }

  std::string at(const std::string& rel) const { return dir.sub(rel); }

  void publish(const std::string& rel, int64_t size, const std::string& digest) {
    SharedFileEntry e;
    e.path = rel;
    e.size = size;
    std::snprintf(e.sha256, sizeof e.sha256, "%s", digest.c_str());
    e.remoteFile = "simple/assets/x";
    manifest.entries.push_back(std::move(e));
  }
  void publish(const std::string& rel, const std::string& content) {
    publish(rel, static_cast<int64_t>(content.size()), test::sha256_hex(content));
  }

  // Remembers the file as it is on disk now, with the digest given.
  void remember(const std::string& rel, const std::string& digest, const std::string& as = "") {
    int64_t size = 0, time = 0;
    ASSERT_TRUE(fs_file_info(at(rel).c_str(), &size, &time)) << rel;
    cacheDoc += std::string(cacheDoc.empty() ? "" : ",") + R"({"path":")" + (as.empty() ? rel : as) +
                R"(","size":)" + std::to_string(size) + R"(,"mtime":")" + std::to_string(time) +
                R"(","sha256":")" + digest + R"("})";
  }

  // The player's check: every file hashed, nothing remembered.
  int verify_all(std::string* err, ProgressCallback progress = nullptr, void* user = nullptr) {
    char buf[512] = "";
    const int ok = local_verify_scan(&session, &manifest, progress, user, buf, sizeof buf);
    *err = buf;
    return ok;
  }

  int scan(LocalIndexOutcome* out, std::string* err, ProgressCallback progress = nullptr, void* user = nullptr) {
    FileStateCache cache;
    const std::string doc = R"({"schema":4,"files":[)" + cacheDoc + "]}";
    state_cache_parse(doc.data(), doc.size(), &cache);
    char buf[512] = "";
    const int ok = local_index_scan(&session, &manifest, &cache, progress, user, out, buf, sizeof buf);
    *err = buf;
    return ok;
  }
};

// Rewrites a file and gives it back its old last-write time.
void rewrite_keeping_time(const std::string& path, const std::string& content) {
  const auto t = stdfs::last_write_time(path);
  test::write_text(path, content);
  stdfs::last_write_time(path, t);
}

TEST(LocalIndex, DecidesEachFileBySizeTimeAndDigest) {
  Game g;
  struct Row {
    const char* name;
    const char* path;
    bool needsUpdate;
    int64_t localSize;
  };
  const std::string v1 = "content of release 1";
  const std::string v2 = "content of release 2";  // same size
  std::vector<Row> rows;
  auto expect = [&](Row r) { rows.push_back(r); };

  // The cache's promise: a file whose size and time are those remembered, and whose
  // remembered digest is the published one, is taken as it is without being read. Its
  // content was changed behind the launcher's back, keeping size and time, so only a
  // read would notice.
  test::write_text(g.at("Data/trusted.bin"), v1);
  g.remember("Data/trusted.bin", test::sha256_hex(v1));
  rewrite_keeping_time(g.at("Data/trusted.bin"), v2);
  g.publish("Data/trusted.bin", v1);
  expect({"trusted by the cache, not read", "Data/trusted.bin", false, 20});

  // The cache names files as a case-insensitive file system does.
  test::write_text(g.at("Map/Upper.bin"), v1);
  g.remember("Map/Upper.bin", test::sha256_hex(v1), "map/UPPER.bin");
  g.publish("Map/Upper.bin", v1);
  expect({"trusted under another letter case", "Map/Upper.bin", false, 20});

  test::write_text(g.at("Data/damaged.bin"), v2);
  g.publish("Data/damaged.bin", v1);
  expect({"not remembered, found damaged by its digest", "Data/damaged.bin", true, 20});

  test::write_text(g.at("Data/intact.bin"), v1);
  g.publish("Data/intact.bin", v1);
  expect({"not remembered, found intact by its digest", "Data/intact.bin", false, 20});

  test::write_text(g.at("Data/touched.bin"), v1);
  g.remember("Data/touched.bin", test::sha256_hex(v1));
  stdfs::last_write_time(g.at("Data/touched.bin"), stdfs::last_write_time(g.at("Data/touched.bin")) +
                                                       std::chrono::hours(1));
  g.publish("Data/touched.bin", v1);
  expect({"time changed, content the same", "Data/touched.bin", false, 20});

  test::write_text(g.at("Sound/edited.bin"), v1);
  g.remember("Sound/edited.bin", test::sha256_hex(v1));
  test::write_text(g.at("Sound/edited.bin"), v2);
  stdfs::last_write_time(g.at("Sound/edited.bin"), stdfs::last_write_time(g.at("Sound/edited.bin")) +
                                                       std::chrono::hours(1));
  g.publish("Sound/edited.bin", v1);
  expect({"edited by the player, time changed", "Sound/edited.bin", true, 20});

  // Size and time as remembered, but the release brings new content of the same size:
  // the cache's digest tells the file is not that content, without a read.
  test::write_text(g.at("Data/renewed.bin"), v1);
  g.remember("Data/renewed.bin", test::sha256_hex(v1));
  g.publish("Data/renewed.bin", v2);
  expect({"new digest published", "Data/renewed.bin", true, 20});

  g.publish("Data/missing.bin", v1);
  expect({"missing", "Data/missing.bin", true, -1});

  stdfs::create_directories(g.at("Data/dir.bin"));
  g.publish("Data/dir.bin", v1);
  expect({"a directory in its place", "Data/dir.bin", true, -1});

  test::write_text(g.at("Data/short.bin"), "short");
  g.remember("Data/short.bin", test::sha256_hex(v1));
  g.publish("Data/short.bin", v1);
  expect({"another size, even when remembered", "Data/short.bin", true, 5});

  test::write_text(g.at("Localization/empty.txt"), "");
  g.publish("Localization/empty.txt", "");
  expect({"empty file", "Localization/empty.txt", false, 0});

  LocalIndexOutcome out;
  std::string err;
  ASSERT_EQ(1, g.scan(&out, &err)) << err;
  ASSERT_EQ(rows.size(), g.manifest.entries.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].path, g.manifest.entries[i].path);
    EXPECT_EQ(rows[i].needsUpdate ? 1 : 0, g.manifest.entries[i].needsUpdate) << rows[i].name;
    EXPECT_EQ(rows[i].localSize, out.localSizes[i]) << rows[i].name;
  }
  // Decided without hashing: the two trusted files, the renewed one, the missing one, the
  // directory and the one of another size.
  EXPECT_EQ(6, out.resolvedCount);
  EXPECT_TRUE(out.obsolete.empty());
}

// The sizes and times are gathered in blocks on two threads: every verdict, every local
// size and every remembered file's seen flag must still land at its own manifest position,
// wherever a block boundary falls.
TEST(LocalIndex, FilesInLaterBlocksAreDecidedAtTheirOwnPlaces) {
  const std::string v1 = "content of release 1";
  const std::string v2 = "content of release 2";
  for (int filler : {511, 512, 1600}) {
    Game g;
    for (int i = 0; i < filler; ++i) {
      const std::string rel = "Data/d" + std::to_string(i / 250) + "/f" + std::to_string(i);
      test::write_text(g.at(rel), "abc");
      g.remember(rel, test::sha256_hex("abc"));
      g.publish(rel, "abc");
    }
    test::write_text(g.at("Map/renewed.bin"), v1);
    g.remember("Map/renewed.bin", test::sha256_hex(v1));
    g.publish("Map/renewed.bin", v2);
    g.publish("Map/missing.bin", v1);
    test::write_text(g.at("Map/short.bin"), "short");
    g.publish("Map/short.bin", v1);
    test::write_text(g.at("Map/intact.bin"), v1);
    g.publish("Map/intact.bin", v1);

    LocalIndexOutcome out;
    std::string err;
    ASSERT_EQ(1, g.scan(&out, &err)) << err;
    for (int i = 0; i < filler; ++i) {
      ASSERT_EQ(0, g.manifest.entries[static_cast<size_t>(i)].needsUpdate) << filler << " " << i;
      ASSERT_EQ(3, out.localSizes[static_cast<size_t>(i)]) << filler << " " << i;
      ASSERT_NE(0, out.localTimes[static_cast<size_t>(i)]) << filler << " " << i;
    }
    const size_t at = static_cast<size_t>(filler);
    EXPECT_EQ((std::vector<int32_t>{1, 1, 1, 0}),
              (std::vector<int32_t>{g.manifest.entries[at].needsUpdate, g.manifest.entries[at + 1].needsUpdate,
                                    g.manifest.entries[at + 2].needsUpdate, g.manifest.entries[at + 3].needsUpdate}))
        << filler;
    EXPECT_EQ((std::vector<int64_t>{20, -1, 5, 20}),
              (std::vector<int64_t>{out.localSizes[at], out.localSizes[at + 1], out.localSizes[at + 2],
                                    out.localSizes[at + 3]}))
        << filler;
    EXPECT_EQ(filler + 3, out.resolvedCount) << filler;
    EXPECT_TRUE(out.obsolete.empty()) << filler;  // every remembered file was seen
  }

  // A link found by the helper's block still ends the pass.
  Game g;
  test::TempDir outside;
  test::write_text(outside.sub("a.bin"), "abc");
  for (int i = 0; i < 1600; ++i) {
    const std::string rel = "Data/f" + std::to_string(i);
    test::write_text(g.at(rel), "abc");
    g.publish(rel, "abc");
  }
  g.publish("Map/deep/a.bin", "abc");
  stdfs::create_directories(g.at("Map"));
  stdfs::create_symlink(outside.path(), g.at("Map/deep"));
  LocalIndexOutcome out;
  std::string err;
  EXPECT_EQ(0, g.scan(&out, &err));
  EXPECT_EQ(kMsgSharedLocalPathUnsafe, err);
}

TEST(LocalIndex, ObsoleteFilesAreRememberedOnesTheReleaseDropped) {
  Game g;
  for (const char* rel : {"Data/kept.bin", "Data/dropped.bin", "Map/dropped too.bin", "Data/UserData/save.dat",
                          "Client.exe", "Data/added by the player.bin", "Data/gone.bin"}) {
    test::write_text(g.at(rel), "abc");
  }
  g.publish("Data/kept.bin", "abc");
  g.remember("Data/kept.bin", test::sha256_hex("abc"), "DATA/KEPT.BIN");  // the same file
  g.remember("Data/dropped.bin", test::sha256_hex("abc"));
  g.remember("Map/dropped too.bin", test::sha256_hex("abc"));
  // Never the player's or the program's files, whatever the cache says.
  g.remember("Data/UserData/save.dat", test::sha256_hex("abc"));
  g.remember("Client.exe", test::sha256_hex("abc"));
  // Remembered, but no longer there.
  g.remember("Data/gone.bin", test::sha256_hex("abc"));
  stdfs::remove(g.at("Data/gone.bin"));
  // Renamed by letter case: the old spelling is a file of its own here and goes, with the
  // new one missing or beside it. One file under both names (as where case is ignored;
  // a hard link here) is the release's file and stays.
  test::write_text(g.at("Data/Renamed.bin"), "old");
  g.remember("Data/Renamed.bin", test::sha256_hex("old"));
  g.publish("Data/renamed.bin", "new content");
  test::write_text(g.at("Data/Both.bin"), "old");
  test::write_text(g.at("Data/both.bin"), "new content");
  g.remember("Data/Both.bin", test::sha256_hex("old"));
  g.publish("Data/both.bin", "new content");
  test::write_text(g.at("Data/twin.bin"), "abc");
  stdfs::create_hard_link(g.at("Data/twin.bin"), g.at("Data/Twin.bin"));
  g.remember("Data/Twin.bin", test::sha256_hex("abc"));
  g.publish("Data/twin.bin", "abc");

  LocalIndexOutcome out;
  std::string err;
  ASSERT_EQ(1, g.scan(&out, &err)) << err;
  std::vector<std::string> obsolete;
  for (const ObsoleteFile& o : out.obsolete) obsolete.push_back(o.path + ":" + std::to_string(o.size));
  EXPECT_EQ((std::vector<std::string>{"Data/dropped.bin:3", "Map/dropped too.bin:3", "Data/Renamed.bin:3",
                                      "Data/Both.bin:3"}),
            obsolete);
}

TEST(LocalIndex, LinksBelowTheGameRootAreRefused) {
  struct Row {
    const char* name;
    const char* link;    // made a link to a directory (or file) outside the game
    const char* target;  // relative to the test directory
  } rows[] = {
      {"a shared tree is a link", "Data", "outside"},
      {"a deeper directory is a link", "Data/sub/deep", "outside"},
      {"the file itself is a link", "Data/sub/deep/a.bin", "outside/a.bin"},
  };
  for (const Row& r : rows) {
    Game g;
    test::TempDir outside;
    test::write_text(outside.sub("outside/a.bin"), "abc");
    test::write_text(outside.sub("outside/deep/a.bin"), "abc");
    test::write_text(outside.sub("outside/sub/deep/a.bin"), "abc");
    // Files before the one on the link, so the refusal does not depend on going first.
    test::write_text(g.at("Data/first.bin"), "abc");
    g.publish("Data/first.bin", "abc");
    g.publish("Data/sub/deep/a.bin", "abc");
    stdfs::remove_all(g.at(r.link));
    stdfs::create_directories(stdfs::path(g.at(r.link)).parent_path());
    stdfs::create_symlink(outside.sub(r.target), g.at(r.link));

    LocalIndexOutcome out;
    std::string err;
    EXPECT_EQ(0, g.scan(&out, &err)) << r.name;
    EXPECT_EQ(kMsgSharedLocalPathUnsafe, err) << r.name;
  }
}

// The check hashes every file, with no look at sizes and times first: whatever is at a
// path must read back as the published bytes, and a link on the way ends the check.
TEST(LocalVerify, EveryFileIsReadAndOnlyThePublishedBytesPass) {
  Game g;
  struct Row {
    const char* name;
    const char* path;
    bool damaged;
  };
  const std::string v1 = "content of release 1";
  std::vector<Row> rows;
  auto put = [&](const char* name, const char* rel, const std::string& on_disk, const std::string& published,
                 bool damaged) {
    test::write_text(g.at(rel), on_disk);
    g.publish(rel, published);
    rows.push_back({name, rel, damaged});
  };
  put("intact", "Data/intact.bin", v1, v1, false);
  put("a byte changed, size kept", "Data/flipped.bin", "content of release 2", v1, true);
  put("shorter", "Data/short.bin", "content", v1, true);
  put("longer", "Data/long.bin", v1 + "!", v1, true);
  put("intact empty file", "Localization/empty.txt", "", "", false);
  put("intact, in a later folder", "Sound/s/intact.bin", std::string(70000, 'x'), std::string(70000, 'x'), false);
  g.publish("Data/missing.bin", v1);
  rows.push_back({"missing", "Data/missing.bin", true});
  stdfs::create_directories(g.at("Data/dir.bin"));
  g.publish("Data/dir.bin", v1);
  rows.push_back({"a directory in its place", "Data/dir.bin", true});
  // A pipe reads back as empty; it is still no file.
  ASSERT_EQ(0, ::mkfifo(g.at("Data/pipe.bin").c_str(), 0600));
  g.publish("Data/pipe.bin", "");
  rows.push_back({"a pipe in the place of an empty file", "Data/pipe.bin", true});

  std::string err;
  ASSERT_EQ(1, g.verify_all(&err)) << err;
  ASSERT_EQ(rows.size(), g.manifest.entries.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].damaged ? 1 : 0, g.manifest.entries[i].needsUpdate) << rows[i].name;
  }

  struct LinkRow {
    const char* name;
    const char* link;
    const char* target;
  } links[] = {
      {"a shared tree is a link", "Data", "outside"},
      {"the file itself is a link", "Map/a.bin", "outside/a.bin"},
  };
  for (const LinkRow& r : links) {
    Game h;
    test::TempDir outside;
    test::write_text(outside.sub("outside/a.bin"), "abc");
    test::write_text(h.at("Data/first.bin"), "abc");
    h.publish("Data/first.bin", "abc");
    h.publish("Map/a.bin", "abc");
    stdfs::remove_all(h.at(r.link));
    stdfs::create_directories(stdfs::path(h.at(r.link)).parent_path());
    stdfs::create_symlink(outside.sub(r.target), h.at(r.link));
    EXPECT_EQ(0, h.verify_all(&err)) << r.name;
    EXPECT_EQ(kMsgSharedLocalPathUnsafe, err) << r.name;
    EXPECT_EQ(0, h.manifest.entries[0].needsUpdate) << r.name << ": verdicts are left as they were";
  }
}

struct Report {
  int64_t done, total;
  std::string text;
};

void record(int32_t stage, int64_t done, int64_t total, double, double percent, int32_t, int32_t, const char* text,
            void* user) {
  EXPECT_EQ(kStagePreparing, stage);
  EXPECT_DOUBLE_EQ(total > 0 ? done * 100.0 / total : 0.0, percent);
  static_cast<std::vector<Report>*>(user)->push_back({done, total, text ? text : ""});
}

TEST(LocalIndex, ReportsEvery250FilesThenWhileHashing) {
  for (bool with_candidates : {false, true}) {
    Game g;
    for (int i = 0; i < 1000; ++i) g.publish("Data/f" + std::to_string(i), "abc");
    if (with_candidates) {
      for (int i : {3, 500, 999}) test::write_text(g.at("Data/f" + std::to_string(i)), i == 500 ? "xyz" : "abc");
    }
    std::vector<Report> reports;
    LocalIndexOutcome out;
    std::string err;
    ASSERT_EQ(1, g.scan(&out, &err, record, &reports)) << err;

    std::vector<std::string> indexing, verifying;
    std::vector<std::string> indexing_texts;
    for (const Report& r : reports) {
      EXPECT_EQ(1000, r.total);
      const bool is_indexing = r.text.find("索引") != std::string::npos;
      if (is_indexing) {
        indexing_texts.push_back(r.text);
      } else {
        char text[160];
        std::snprintf(text, sizeof text, kProgressVerifying, static_cast<int>(r.done), 1000);
        EXPECT_EQ(text, r.text);
      }
      (is_indexing ? indexing : verifying).push_back(std::to_string(r.done));
    }
    // The text counts the files looked at, the last report included.
    std::vector<std::string> expected_texts;
    for (int at : {1, 251, 501, 751, 1000}) {
      char text[160];
      std::snprintf(text, sizeof text, kProgressIndexing, at, 1000);
      expected_texts.push_back(text);
    }
    EXPECT_EQ(expected_texts, indexing_texts);
    if (!with_candidates) {
      EXPECT_EQ((std::vector<std::string>{"1", "251", "501", "751", "1000"}), indexing);
      EXPECT_TRUE(verifying.empty());
    } else {
      // After the last file the bar stands at the files decided so far; hashing then
      // moves it on from there and ends at all of them.
      EXPECT_EQ((std::vector<std::string>{"1", "251", "501", "751", "997"}), indexing);
      ASSERT_FALSE(verifying.empty());
      EXPECT_EQ("1000", verifying.back());
      EXPECT_EQ(1, g.manifest.entries[500].needsUpdate);
      EXPECT_EQ(0, g.manifest.entries[999].needsUpdate);
    }
  }
}

TEST(LocalVerify, ReportsWhileHashingAndEndsWhenCancelled) {
  Game g;
  for (int i = 0; i < 1000; ++i) {
    const std::string rel = "Data/d" + std::to_string(i / 300) + "/f" + std::to_string(i);
    test::write_text(g.at(rel), "abc");
    g.publish(rel, i == 700 ? "xyz" : "abc");
  }
  std::vector<Report> reports;
  std::string err;
  ASSERT_EQ(1, g.verify_all(&err, record, &reports)) << err;
  ASSERT_FALSE(reports.empty());
  for (const Report& r : reports) {
    char text[160];
    std::snprintf(text, sizeof text, kProgressVerifying, static_cast<int>(r.done), 1000);
    EXPECT_EQ(text, r.text);
  }
  EXPECT_EQ(1000, reports.back().done);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(i == 700 ? 1 : 0, g.manifest.entries[i].needsUpdate) << i;

  auto cancel = [](int32_t, int64_t, int64_t, double, double, int32_t, int32_t, const char*, void* user) {
    session_set_cancel(static_cast<UpdateSession*>(user), true);
  };
  EXPECT_EQ(0, g.verify_all(&err, cancel, &g.session));
  EXPECT_EQ(kMsgIndexCancelled, err);
}

TEST(LocalIndex, ManyCandidatesAreEachHashedOnce) {
  Game g;
  for (int i = 0; i < 300; ++i) {
    const std::string rel = "Sound/s" + std::to_string(i);
    test::write_text(g.at(rel), "sound " + std::to_string(i));
    g.publish(rel, (i % 3 == 0 ? "SOUND " : "sound ") + std::to_string(i));  // every third damaged
  }
  LocalIndexOutcome out;
  std::string err;
  ASSERT_EQ(1, g.scan(&out, &err)) << err;
  EXPECT_EQ(0, out.resolvedCount);
  for (size_t i = 0; i < 300; ++i) EXPECT_EQ(i % 3 == 0 ? 1 : 0, g.manifest.entries[i].needsUpdate) << i;
}

// The window's cancel or the headless byte limit may set the flag at any time.
TEST(LocalIndex, CancelEndsIndexingAndHashing) {
  struct Canceller {
    UpdateSession* session;
    int64_t at;  // the index report whose done value sets the flag
  };
  auto cancel_at = [](int32_t, int64_t done, int64_t, double, double, int32_t, int32_t, const char*, void* user) {
    auto* c = static_cast<Canceller*>(user);
    if (done == c->at) session_set_cancel(c->session, true);
  };
  for (int64_t at : {int64_t{1}, int64_t{0}}) {  // after the first file; after the last (no file decided)
    Game g;
    for (int i = 0; i < 300; ++i) {
      test::write_text(g.at("Data/f" + std::to_string(i)), "abc");
      g.publish("Data/f" + std::to_string(i), "abc");
    }
    Canceller c{&g.session, at};
    LocalIndexOutcome out;
    std::string err;
    EXPECT_EQ(0, g.scan(&out, &err, cancel_at, &c)) << at;
    EXPECT_EQ(kMsgIndexCancelled, err) << at;
  }

  // A worker stops claiming candidates once the flag is set.
  Game g;
  g.publish("Data/a", "abc");
  test::write_text(g.at("Data/a"), "abc");
  const int32_t candidates[] = {0};
  uint8_t verified[1] = {0};
  VerifyJob job;
  job.updateSession = &g.session;
  job.entries = &g.manifest.entries;
  job.candidates = candidates;
  job.candidateCount = 1;
  job.verified = verified;
  session_set_cancel(&g.session, true);
  EXPECT_EQ(0, verify_worker(&job));
  EXPECT_EQ(0, job.doneCount.load());
  EXPECT_EQ(0, verified[0]);
}

}  // namespace
}  // namespace kex
