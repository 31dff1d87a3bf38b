/*
 * Writes bytes that an old local copy already holds into per-entry pending files in the staging
 * directory. update_stage_pending creates each entry's empty pending file on first use and caches
 * the result in w->stagePending. update_stage_write_old turns stage copies and piece-build runs
 * into jobs, sorts them by entry and offset, and streams each entry's jobs into its pending file
 * through CheckedCopy in batches. Each copied part is checked against an expected size and digest.
 * update_stage_settle, called after that, turns every stage copy that did not land into bytes that
 * still have to be downloaded.
 */
#include "update/stage_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "fs/fs.h"
#include "install/install_journal.h"
#include "update/file_cut.h"

namespace kex {
namespace {

// Lets File close itself. update_stage_write_old still releases out and closes it by hand, so that
// it can see the close result.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

const std::string* update_stage_pending(UpdateWork* w, size_t entry) {
  auto found = w->stagePending.find(entry);
  // An empty cached string records an earlier failure, so that entry is not retried.
  if (found != w->stagePending.end()) return found->second.empty() ? nullptr : &found->second;
  // Inserting before the work means every failure path below leaves its empty result cached.
  std::string& pending = w->stagePending[entry];
  std::string target;
  if (entry >= w->manifest.entries.size() ||
      !install_join_under(w->stageDir, w->manifest.entries[entry].path.c_str(), &target) ||
      !fs_make_parent_dirs(target.c_str()) || !fs_pending_sibling(target.c_str(), &pending)) {
    pending.clear();
    return nullptr;
  }
  // Any leftover file is removed first. The exclusive "wbx" open then creates a fresh, empty
  // pending file.
  fs_remove_file(pending.c_str());
  std::FILE* f = fs_open(pending.c_str(), "wbx");
  if (f == nullptr || std::fclose(f) != 0) {
    fs_remove_file(pending.c_str());
    pending.clear();
    return nullptr;
  }
  return &pending;
}

namespace {

// Old bytes bound for one place of a pending file.
struct OldJob {
  size_t entry = 0;
  int64_t at = 0;
  const std::string* src = nullptr;
  int64_t from = 0;
  std::vector<CheckedPart> parts;
  // A build owns several jobs, one per old run. A stage copy owns exactly one.
  bool build = false;  // of builds[owner], else of stageCopies[owner]
  size_t owner = 0;
};

// One checked stream per this many bytes: cancelling waits no longer than that.
constexpr int64_t kBatchBytes = 64 * 1048576;

}  // namespace

void update_stage_write_old(const UpdateSession* s, UpdateWork* w) {
  // Sized before any job takes a pointer into it, so &shas[k] stays valid for the whole write.
  std::vector<std::array<uint8_t, 32>> shas(w->stageCopies.size());
  std::vector<OldJob> jobs;
  for (size_t k = 0; k < w->stageCopies.size(); ++k) {
    const StageCopy& c = w->stageCopies[k];
    PlanItem& item = w->items[c.item];
    // Cleared first, so an item skipped for an unreadable digest counts as not staged.
    item.inStage = false;
    if (!sha256_raw_from_hex(item.sha256, &shas[k])) continue;
    OldJob job;
    job.entry = item.entry;
    job.at = item.offset;
    job.src = &c.src;
    job.from = c.from;
    job.parts.push_back(CheckedPart{item.size, &shas[k]});
    job.owner = k;
    jobs.push_back(std::move(job));
  }
  for (size_t b = 0; b < w->builds.size(); ++b) {
    PieceBuild& build = w->builds[b];
    const PlanItem& item = w->items[build.item];
    if (item.build < 0 || item.chunk < 0 || update_stage_pending(w, item.entry) == nullptr) continue;
    const PieceIndex& index = w->entryPieces[build.pieces].index;
    // Set hopefully here. settle clears it if any of the build's jobs fails.
    build.oldInStage = 1;
    int64_t at = item.offset;
    for (const PieceRun& run : build.runs) {
      if (run.old >= 0) {
        OldJob job;
        job.entry = item.entry;
        job.at = at;
        job.src = &w->oldCopies[static_cast<size_t>(run.old)].abs;
        job.from = run.from;
        for (size_t p = run.first; p < run.first + run.count; ++p) {
          job.parts.push_back(CheckedPart{index.sizes[p], &index.sha[p]});
        }
        job.build = true;
        job.owner = b;
        jobs.push_back(std::move(job));
      }
      // The offset advances over every run, including runs not from an old copy, so old bytes land
      // at their own place and gaps are left for other content.
      at += run.size;
    }
  }
  // Grouping by entry lets each pending file be opened once. Ascending offsets keep writes in file
  // order.
  std::sort(jobs.begin(), jobs.end(),
            [](const OldJob& a, const OldJob& b) { return a.entry != b.entry ? a.entry < b.entry : a.at < b.at; });

  auto settle = [w](const OldJob& job, bool good) {
    if (job.build) {
      if (!good) w->builds[job.owner].oldInStage = 0;
    } else {
      w->items[w->stageCopies[job.owner].item].inStage = good;
    }
  };
  CheckedCopy copy;
  // One read handle per source path, shared by every job and entry that reads it.
  std::unordered_map<std::string, File> sources;
  for (size_t first = 0, end = 0; first < jobs.size(); first = end) {
    const size_t entry = jobs[first].entry;
    for (end = first; end < jobs.size() && jobs[end].entry == entry;) ++end;
    const std::string* pending = update_stage_pending(w, entry);
    // Out is null when the pending file could not be made or opened. Its jobs are then still
    // settled, as not good.
    File out(pending ? fs_open(pending->c_str(), "r+b") : nullptr);
    bool open = out != nullptr;
    for (size_t batch = first; batch < end;) {
      std::vector<CheckedCopy::Segment> segments;
      size_t next = batch;
      int64_t bytes = 0;
      // A batch takes at least one job and then adds jobs while it has fewer than 64 MiB. For
      // example, with 40 MiB jobs: the first job brings 40, 40 < 64 adds a second job for 80, and
      // the batch stops there.
      for (; next < end && (next == batch || bytes < kBatchBytes); ++next) {
        OldJob& job = jobs[next];
        File& in = sources[*job.src];
        if (!in) in.reset(fs_open(job.src->c_str(), "rb"));
        segments.push_back(CheckedCopy::Segment{in.get(), job.from, job.at, job.parts.data(), job.parts.size()});
        for (const CheckedPart& p : job.parts) bytes += p.size;
      }
      std::vector<char> good(segments.size(), 0);
      // Cancellation is checked between batches. A cancelled batch, or one with an unopened
      // source, copies nothing, and all its jobs settle as not good because good stays 0.
      bool usable = open && !session_cancel_requested(s);
      for (const CheckedCopy::Segment& seg : segments) usable = usable && seg.in != nullptr;
      if (usable) copy.run(segments.data(), segments.size(), out.get(), &good);
      for (size_t k = 0; k < segments.size(); ++k) settle(jobs[batch + k], good[k] != 0);
      batch = next;
    }
    // A failed close may have lost buffered writes, so every job of the entry turns not good, even
    // ones already settled good.
    if (out && std::fclose(out.release()) != 0) {
      for (size_t k = first; k < end; ++k) settle(jobs[k], false);
    }
  }
}

// Returns the bytes that move back to download. Clearing stageCopies keeps a second call from
// counting them twice.
int64_t update_stage_settle(UpdateWork* w) {
  int64_t travel = 0;
  for (const StageCopy& c : w->stageCopies) {
    PlanItem& item = w->items[c.item];
    if (item.inStage) continue;
    // The old copy did not hold it after all (changed under us, or unreadable): it travels.
    item.present = false;
    w->reusedBytes -= item.size;
    travel += item.size;
  }
  w->stageCopies.clear();
  return travel;
}

}  // namespace kex
