// What the check offers for a file-level release, against what the update then fetches,
// with the channel served in this process.
#include "update/file_level_estimate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "channel/download_estimate.h"
#include "fs/fs.h"
#include "net/package_cache.h"
#include "update/patch_channel_fixture.h"

namespace kex {
namespace {

using test::kPatchChunk;
using test::noise;
using test::PatchChannel;
using test::PatchEdits;

const std::string kMovie = "Data/video/intro.bik";
const std::string kMoved = "Sound/movies/intro.bik";
const std::string kLarge = "Data/big/world.pak";
const std::string kNotes = "Data/text/notes.txt";
const std::string kMovieData = noise(8 * kPatchChunk + 100, 31);
const std::string kLargeData = noise(16 * kPatchChunk, 7);

// The release every case starts from, installed.
const PatchEdits kRelease1{{kMovie, kMovieData}, {kLarge, kLargeData}, {kNotes, "notes"}};

std::string edited_large() {
  std::string out = kLargeData;
  out.replace(5 * kPatchChunk + 100, 200, noise(200, 33));
  return out;
}

// Every report of the download and the joining, in order.
struct Reports {
  std::mutex lock;
  std::vector<std::pair<int64_t, int64_t>> moves;  // done, total
  UpdateSession* cancelAfterChunks = nullptr;      // cancels once two pieces are in

  static void record(int32_t stage, int64_t done, int64_t total, double, double, int32_t chunks_done, int32_t,
                     const char*, void* user) {
    auto* r = static_cast<Reports*>(user);
    if (stage != kStageDownloading && stage != kStageAssembling) return;
    std::lock_guard<std::mutex> hold(r->lock);
    r->moves.emplace_back(done, total);
    if (r->cancelAfterChunks && chunks_done >= 2) session_set_cancel(r->cancelAfterChunks, true);
  }
};

// The release's platform bytes the download cache holds already.
int64_t platform_cached(const PatchChannel& ch) {
  const ChannelPointer& c = ch.session.channel;
  const std::string cache = ch.game_file(".launcher-cache");
  return c.platformPackage.bytes -
         package_bytes_to_fetch(cache.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision, c.platformPackage);
}

TEST(FileLevelEstimate, OffersWhatTheUpdateFetchesAndProgressCountsOnlyThat) {
  struct Case {
    const char* name;
    PatchEdits release2;
    bool interrupted;  // an update of release 2 was cancelled once two pieces were in
    // Chunks of a changed large file that its old copy still holds: the check does not
    // read large files, so it counts them although the update copies them.
    int64_t unread;
    // Bytes the cancelled update copied from the player's own files: a resumed run cannot
    // tell a staged copy from a staged download, and counts both as done from its start.
    int64_t copiedBefore;
  };
  const Case cases[] = {
      {"moved file, changed small file", {{kMovie, std::nullopt}, {kMoved, kMovieData}, {kNotes, "new notes"}}, false,
       0, 0},
      {"moved file, large file edited in place",
       {{kMovie, std::nullopt}, {kMoved, kMovieData}, {kLarge, edited_large()}}, false, 15 * kPatchChunk, 0},
      {"resumed after a cancelled update",
       {{kMoved, kMovieData}, {kNotes, noise(3 * kPatchChunk, 40)}, {"Data/new.pak", noise(20000, 41)},
        {"Map/added.dat", noise(9 * kPatchChunk, 42)}},
       true, 0, static_cast<int64_t>(kMovieData.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchChannel ch;
    // The figures below model a channel cut at fixed offsets without piece indexes, where
    // the update fetches exactly the chunks the offer does not know the old copy holds.
    ch.fixedCuts = true;
    ch.pieceSize = 0;
    ch.publish(1, kRelease1);
    ASSERT_EQ(ch.check(), "");
    ASSERT_EQ(ch.update(), "");
    const auto files = ch.publish(2, c.release2);

    // The whole update's bytes as first offered, and the platform package's bytes the
    // cache held then: progress counts both, the latter as done from the start.
    ASSERT_EQ(ch.check(), "");
    file_level_estimate(&ch.session);
    const int64_t first_offer = ch.session.downloadEstimate;
    const int64_t first_cached = platform_cached(ch);

    if (c.interrupted) {
      const int64_t before = first_offer;
      Reports cancel;
      cancel.cancelAfterChunks = &ch.session;
      ASSERT_NE(ch.update(&Reports::record, &cancel), "");
      session_set_cancel(&ch.session, false);
      ASSERT_EQ(ch.check(), "");
      file_level_estimate(&ch.session);
      EXPECT_LT(ch.session.downloadEstimate, before) << "nothing of the cancelled update counts as done";
    }

    ASSERT_EQ(ch.check(), "");
    const ChannelPointer& pointer = ch.session.channel;
    const int64_t pointer_only = ch.session.downloadEstimate;
    EXPECT_EQ(pointer_only, pointer.platformPackage.bytes - platform_cached(ch) + pointer.manifestTotalBytes);
    file_level_estimate(&ch.session);
    const int64_t offered = ch.session.downloadEstimate;
    EXPECT_LT(offered, pointer_only);

    const int64_t served_before = ch.server.body_bytes_total();
    Reports reports;
    ASSERT_EQ(ch.update(&Reports::record, &reports), "");
    const int64_t served = ch.server.body_bytes_total() - served_before;
    EXPECT_EQ(ch.server.requests(ch.manifest_route()), 1) << "the update fetched the manifest again";
    EXPECT_EQ(offered, served + c.unread);

    // The progress total is what the update fetches over all its runs, and what the cache
    // held of the platform package; both count as done from the start of a run. It never
    // goes back.
    const int64_t total_expected = first_offer - c.unread + first_cached + c.copiedBefore;
    ASSERT_FALSE(reports.moves.empty());
    int64_t last = 0;
    for (const auto& [done, total] : reports.moves) {
      EXPECT_EQ(total, total_expected);
      EXPECT_GE(done, last) << "progress went back";
      last = done;
    }
    EXPECT_EQ(last, total_expected);

    for (const auto& [rel, data] : files) {
      EXPECT_TRUE(test::read_text(ch.game_file(rel)) == data) << rel;
    }
    EXPECT_FALSE(std::filesystem::exists(ch.game_file(kMovie)) && !files.count(kMovie));
  }
}

// On a channel with content cuts and piece indexes the update fetches only the changed pieces
// of a changed chunk, where the check counts the chunk whole: the offer is an upper bound,
// never an underestimate. The chunks the old copy holds are known from the cut remembered at
// the last install and do not count.
TEST(FileLevelEstimate, OnAChannelWithPiecesTheOfferIsAnUpperBound) {
  PatchChannel ch;
  ch.publish(1, kRelease1);
  ASSERT_EQ(ch.check(), "");
  ASSERT_EQ(ch.update(), "");
  ch.publish(2, {{kMovie, std::nullopt}, {kMoved, kMovieData}, {kLarge, edited_large()}});
  ASSERT_EQ(ch.check(), "");
  const int64_t pointer_only = ch.session.downloadEstimate;
  file_level_estimate(&ch.session);
  const int64_t offered = ch.session.downloadEstimate;
  EXPECT_LT(offered, pointer_only);
  const int64_t served_before = ch.server.body_bytes_total();
  ASSERT_EQ(ch.update(), "");
  const int64_t served = ch.server.body_bytes_total() - served_before;
  EXPECT_GE(offered, served);
  EXPECT_GT(served, 0);
  // One edit of 200 bytes: the chunks around it at most, not the archive's other chunks.
  EXPECT_LT(offered - served, static_cast<int64_t>(kLargeData.size()) / 4);
}

// The check's own figure stays whenever the update's view cannot be had cheaply and
// safely; the check never fails for it.
TEST(FileLevelEstimate, KeepsTheChecksFigureWhenItCannotLook) {
  enum class Fault { kNoInstall, kManifestMissing, kUpdateRunning, kInstallPending };
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"nothing installed", Fault::kNoInstall},
      {"manifest not served", Fault::kManifestMissing},
      {"another update holds the directory", Fault::kUpdateRunning},
      {"an interrupted install waits for recovery", Fault::kInstallPending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatchChannel ch;
    ch.publish(1, kRelease1);
    if (c.fault != Fault::kNoInstall) {
      ASSERT_EQ(ch.check(), "");
      ASSERT_EQ(ch.update(), "");
    }
    ch.publish(2, {{kMovie, std::nullopt}, {kMoved, kMovieData}});
    FsLock held;
    switch (c.fault) {
      case Fault::kNoInstall: break;
      case Fault::kManifestMissing: break;
      case Fault::kUpdateRunning:
        held = fs_open_lock(ch.game_file(".launcher.lock").c_str());
        ASSERT_TRUE(held);
        break;
      case Fault::kInstallPending:
        test::write_text(ch.game_file(".native-update/journal.json"), "{}");
        break;
    }
    ASSERT_EQ(ch.check(), "");
    if (c.fault == Fault::kManifestMissing) {
      ch.server.set_route(ch.manifest_route(), test::FaultRoute{.status = 404});
    }
    const int64_t pointer_only = ch.session.downloadEstimate;
    file_level_estimate(&ch.session);
    EXPECT_EQ(ch.session.downloadEstimate, pointer_only);
    if (c.fault == Fault::kNoInstall) {
      EXPECT_FALSE(std::filesystem::exists(ch.game_file(".launcher-cache")));
      EXPECT_FALSE(std::filesystem::exists(ch.game_file(".launcher.lock")));
    }
  }
}

}  // namespace
}  // namespace kex
