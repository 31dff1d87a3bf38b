#include "update/stage_file.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "support/digests.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "update/file_cut.h"
#include "update/update_steps.h"
#include "update/update_test_digests.h"

namespace kex {
namespace {

constexpr int64_t kK = 1024;

// One changed file staged from its old copy while the ranges travel: whole chunks copied
// from other offsets, and piece builds whose old runs go in around the range that has not
// come yet. The old copy holds all but one chunk and one run as planned (it changed under
// us there): exactly those fail, every other byte lands at its own offset, and the failed
// chunk then travels whole.
TEST(StageFile, OldBytesLandAtTheirOffsetsAndWhatDoesNotCheckOutTravels) {
  test::TempDir dir;
  const std::string old = test::noise(static_cast<size_t>(3072 * kK), 11);
  auto at = [&](int64_t from, int64_t size) {
    return old.substr(static_cast<size_t>(from), static_cast<size_t>(size));
  };
  const std::string old_path = dir.sub("old.pak");
  test::write_text(old_path, old);

  UpdateWork w;
  w.stageDir = dir.sub("stage");
  ASSERT_TRUE(fs_make_dirs(w.stageDir.c_str()));
  w.manifest.entries.resize(1);
  w.manifest.entries[0].path = "Data/a.pak";
  w.oldCopies.push_back(OldCopy{0, old_path, {}});

  struct Chunk {
    int64_t offset, size;
    std::string want;  // the chunk's new bytes (what its digest is of)
  };
  const std::vector<Chunk> chunks = {
      {0, 1024 * kK, at(0, 1024 * kK)},                     // copied from where it was
      {1024 * kK, 1024 * kK, at(2048 * kK, 1024 * kK)},     // copied from further on
      {2048 * kK, 1024 * kK, at(1024 * kK, 1024 * kK) + "x"},  // the old copy no longer holds it
      {3072 * kK, 768 * kK, {}},                            // built: old, range, old
      {3840 * kK, 512 * kK, {}},                            // built, its second old run changed
  };
  std::vector<std::string> shas;
  for (const Chunk& c : chunks) shas.push_back(test::sha256_hex(c.want));
  for (size_t i = 0; i < chunks.size(); ++i) {
    PlanItem item;
    item.entry = 0;
    item.chunk = static_cast<int32_t>(i);
    item.offset = chunks[i].offset;
    item.size = chunks[i].size;
    item.sha256 = shas[i].c_str();
    item.present = i < 3;
    w.items.push_back(item);
  }
  w.stageCopies = {StageCopy{0, old_path, 0}, StageCopy{1, old_path, 2048 * kK},
                   StageCopy{2, old_path, 1024 * kK}};
  w.reusedBytes = 3072 * kK;

  // Pieces of 256K: chunk 3 is old [0, 256K), a range, old [512K, 768K); chunk 4 is old
  // [0, 256K) and old [1M, 1M + 256K), whose bytes are not what the index lists.
  EntryPieces ep;
  ep.index.pieceSize = 256 * kK;
  const std::string pieces[] = {at(0, 256 * kK), std::string(256 * kK, 'r'), at(512 * kK, 256 * kK),
                                at(0, 256 * kK), at(1024 * kK, 256 * kK) + "!"};
  for (const std::string& p : pieces) {
    ep.index.sizes.push_back(static_cast<uint32_t>(256 * kK));
    ep.index.sha.push_back(test::sha256_raw(p));
  }
  w.entryPieces.push_back(ep);
  PieceBuild b3;
  b3.item = 3;
  b3.runs = {PieceRun{0, 1, 256 * kK, 0, 0, {}}, PieceRun{1, 1, 256 * kK, 256 * kK, -1, dir.sub("r.range")},
             PieceRun{2, 1, 256 * kK, 512 * kK, 0, {}}};
  PieceBuild b4;
  b4.item = 4;
  b4.runs = {PieceRun{3, 1, 256 * kK, 0, 0, {}}, PieceRun{4, 1, 256 * kK, 1024 * kK, 0, {}}};
  w.items[3].build = 0;
  w.items[4].build = 1;
  w.builds = {b3, b4};

  UpdateSession s;
  update_stage_write_old(&s, &w);
  const std::string* pending = update_stage_pending(&w, 0);
  ASSERT_NE(pending, nullptr);
  std::string staged;
  ASSERT_TRUE(fs_read_file(pending->c_str(), 8192 * kK, &staged));
  auto staged_at = [&](int64_t from, int64_t size) {
    return from + size <= static_cast<int64_t>(staged.size())
               ? staged.substr(static_cast<size_t>(from), static_cast<size_t>(size))
               : std::string();
  };

  EXPECT_TRUE(w.items[0].inStage);
  EXPECT_TRUE(w.items[1].inStage);
  EXPECT_FALSE(w.items[2].inStage);
  EXPECT_TRUE(staged_at(0, 2048 * kK) == at(0, 1024 * kK) + at(2048 * kK, 1024 * kK));
  EXPECT_EQ(w.builds[0].oldInStage, 1);
  EXPECT_TRUE(staged_at(3072 * kK, 256 * kK) == at(0, 256 * kK));
  EXPECT_TRUE(staged_at(3584 * kK, 256 * kK) == at(512 * kK, 256 * kK));
  EXPECT_EQ(w.builds[1].oldInStage, 0);

  EXPECT_EQ(update_stage_settle(&w), 1024 * kK);
  EXPECT_TRUE(w.items[0].present && w.items[1].present);
  EXPECT_FALSE(w.items[2].present);
  EXPECT_EQ(w.reusedBytes, 2048 * kK);
  EXPECT_TRUE(w.stageCopies.empty());
}

}  // namespace
}  // namespace kex
