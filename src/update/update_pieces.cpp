// Wanted pieces rebuilt from the small content-defined pieces of the old copy: a changed
// chunk (or a changed file delivered whole) whose publisher lists the digests of its pieces
// is written from the old copy's pieces with those digests, and only the pieces found
// nowhere travel, as byte ranges of the chunk's asset (neighbouring ones as one range).
// Everything copied is checked piece by piece, and the result against the chunk's digest;
// whatever does not check out is fetched whole, as without an index.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "update/checked_copy.h"
#include "update/stage_file.h"
#include "update/update_messages.h"
#include "update/update_steps.h"

namespace kex {
namespace {

constexpr size_t kCopyBlock = 262144;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string key_of(const std::array<uint8_t, 32>& sha) { return std::string(reinterpret_cast<const char*>(sha.data()), 32); }

// Passes the pieces [first, first + count) of index from in (at its current position) to
// out when it is not null, and into whole when it is not null, checking each against its
// digest. False at the first piece that cannot be read, written or does not check out.
// Neighbouring pieces go through block together (a piece larger than block grows it), so
// a run of small pieces costs a few large reads and writes, not two calls per piece.
bool pass_pieces(std::FILE* in, const PieceIndex& index, size_t first, size_t count, std::FILE* out,
                 Sha256Context* whole, std::vector<char>* block) {
  const size_t end = first + count;
  for (size_t p = first; p < end;) {
    size_t q = p;
    size_t bytes = 0;
    while (q < end && (q == p || bytes + static_cast<size_t>(index.sizes[q]) <= block->size())) {
      bytes += static_cast<size_t>(index.sizes[q]);
      ++q;
    }
    if (bytes > block->size()) block->resize(bytes);
    if (std::fread(block->data(), 1, bytes, in) != bytes) return false;
    size_t at = 0;
    for (size_t k = p; k < q; ++k) {
      const auto n = static_cast<size_t>(index.sizes[k]);
      char hex[SHA256_HEX_SIZE];
      sha256_hex_of_buffer(block->data() + at, n, hex);
      std::array<uint8_t, 32> got;
      if (!sha256_raw_from_hex(hex, &got) || got != index.sha[k]) return false;
      at += n;
    }
    if (whole) sha256_update(whole, block->data(), bytes);
    if (out && std::fwrite(block->data(), 1, bytes, out) != bytes) return false;
    p = q;
  }
  return true;
}

// The pieces [first, first + count) of index, for a checked copy.
std::vector<CheckedPart> parts_of(const PieceIndex& index, size_t first, size_t count) {
  std::vector<CheckedPart> parts(count);
  for (size_t k = 0; k < count; ++k) parts[k] = CheckedPart{index.sizes[first + k], &index.sha[first + k]};
  return parts;
}

// A range file an earlier run finished, holding exactly the run's pieces.
bool range_ready(const PieceRun& run, const PieceIndex& index, CheckedCopy* copy) {
  if (fs_file_size(run.local.c_str()) != run.size) return false;
  File in(fs_open(run.local.c_str(), "rb"));
  const std::vector<CheckedPart> parts = parts_of(index, run.first, run.count);
  return in && copy->pass(in.get(), nullptr, parts.data(), parts.size());
}

// Writes a chunk's build straight into the stage's pending file at the chunk's offset:
// true when every piece checks out (the item is then in the stage). The pieces' digests
// come from an index checked against the manifest and cover the chunk exactly, so every
// byte written is checked against a digest the manifest vouches for: neither the chunk
// nor, at assembly, the whole file is hashed once more.
//
// The runs from old copies may be in place already (b.oldInStage, written while the
// ranges travelled): then only the fetched ranges are copied in.
bool build_in_stage(UpdateWork* w, const PieceBuild& b, const std::string& pending, CheckedCopy* copy) {
  PlanItem& item = w->items[b.item];
  const PieceIndex& index = w->entryPieces[b.pieces].index;
  if (b.oldInStage == 0) return false;
  File out(fs_open(pending.c_str(), "r+b"));
  if (!out) return false;
  bool good = true;
  int64_t written = 0;
  for (const PieceRun& run : b.runs) {
    if (run.old >= 0 && b.oldInStage == 1) {
      written += run.size;
      continue;
    }
    const std::string& src = run.old >= 0 ? w->oldCopies[static_cast<size_t>(run.old)].abs : run.local;
    File in(fs_open(src.c_str(), "rb"));
    const std::vector<CheckedPart> parts = parts_of(index, run.first, run.count);
    good = in && fs_seek(in.get(), run.old >= 0 ? run.from : 0) && fs_seek(out.get(), item.offset + written) &&
           copy->pass(in.get(), out.get(), parts.data(), parts.size());
    if (!good) break;
    written += run.size;
  }
  // The chunk goes to disk while the next ones are built (stage_file.h).
  good = good && fs_start_flush(out.get(), item.offset, item.size);
  good = std::fclose(out.release()) == 0 && good;
  item.inStage = good && written == item.size;
  return item.inStage;
}

// Writes the build's target through "<target>.build": true when it then holds the wanted
// piece.
bool build_target(const UpdateWork& w, const PieceBuild& b, std::vector<char>* block) {
  const PlanItem& item = w.items[b.item];
  const PieceIndex& index = w.entryPieces[b.pieces].index;
  const std::string temp = item.local + ".build";
  fs_remove_file(temp.c_str());
  if (!fs_make_parent_dirs(temp.c_str())) return false;
  File out(fs_open(temp.c_str(), "wbx"));
  if (!out) return false;
  Sha256Context whole;
  sha256_init(&whole);
  bool good = true;
  for (const PieceRun& run : b.runs) {
    const std::string& src = run.old >= 0 ? w.oldCopies[static_cast<size_t>(run.old)].abs : run.local;
    File in(fs_open(src.c_str(), "rb"));
    good = in && fs_seek(in.get(), run.old >= 0 ? run.from : 0) &&
           pass_pieces(in.get(), index, run.first, run.count, out.get(), &whole, block);
    if (!good) break;
  }
  good = fs_flush_to_disk(out.get()) && good;
  good = std::fclose(out.release()) == 0 && good;
  char digest[SHA256_HEX_SIZE];
  sha256_final_hex(&whole, digest);
  good = good && fs_file_size(temp.c_str()) == item.size && ascii_iequals(digest, item.sha256) &&
         fs_replace_file(temp.c_str(), item.local.c_str());
  if (!good) fs_remove_file(temp.c_str());
  return good;
}

bool index_file_name(const std::string& chunks_dir, size_t entry, const char* sha256, std::string* out) {
  char buf[PATH_MAX_BYTES];
  const int n = std::snprintf(buf, sizeof buf, "%s%c%05zu-%s.pieces", chunks_dir.c_str(), kNativeSeparator, entry,
                              sha256);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// "<chunks>/<entry>-<piece digest>-<chunk position or w>-<offset in the asset>.range": the
// same name for the same bytes in every run, so a finished range is found again.
bool range_file_name(const std::string& chunks_dir, const PlanItem& item, int64_t offset, std::string* out) {
  char chunk[16];
  if (item.chunk < 0) {
    std::snprintf(chunk, sizeof chunk, "w");
  } else {
    std::snprintf(chunk, sizeof chunk, "%04d", item.chunk);
  }
  char buf[PATH_MAX_BYTES];
  const int n = std::snprintf(buf, sizeof buf, "%s%c%05zu-%s-%s-%lld.range", chunks_dir.c_str(), kNativeSeparator,
                              item.entry, item.sha256, chunk, static_cast<long long>(offset));
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// Where the old copies of one file hold each piece digest.
struct OldPiece {
  int32_t old = -1;
  int64_t offset = 0;
};

class PiecePlanner {
 public:
  explicit PiecePlanner(UpdateWork* w) : w_(w) {}

  // Plans the builds of the wanted pieces of the file whose index is w->entryPieces[k].
  void plan(size_t k) {
    const EntryPieces& ep = w_->entryPieces[k];
    const PieceIndex& index = ep.index;
    std::unordered_map<std::string, OldPiece> held;
    for (size_t o = 0; o < w_->oldCopies.size(); ++o) {
      const OldCopy& old = w_->oldCopies[o];
      if (old.entry != ep.entry) continue;
      int64_t at = 0;
      for (const CutPart& p : old.cut.pieces) {
        held.emplace(key_of(p.sha), OldPiece{static_cast<int32_t>(o), at});
        at += p.size;
      }
    }
    if (held.empty()) return;
    // Piece offsets in the file.
    std::vector<int64_t> starts(index.sizes.size() + 1, 0);
    for (size_t p = 0; p < index.sizes.size(); ++p) starts[p + 1] = starts[p] + index.sizes[p];

    size_t p = 0;
    for (size_t it = 0; it < w_->items.size(); ++it) {
      PlanItem& item = w_->items[it];
      if (item.entry != ep.entry) continue;
      while (p < index.sizes.size() && starts[p] < item.offset) ++p;
      if (item.present || item.build >= 0 || fs_file_size(item.local.c_str()) == item.size) continue;
      PieceBuild b;
      b.item = it;
      b.pieces = k;
      bool any_held = false;
      for (size_t q = p; q < index.sizes.size() && starts[q] < item.offset + item.size; ++q) {
        const int64_t size = index.sizes[q];
        auto found = held.find(key_of(index.sha[q]));
        const int32_t old = found == held.end() ? -1 : found->second.old;
        const int64_t from = old >= 0 ? found->second.offset : starts[q] - item.offset;
        any_held = any_held || old >= 0;
        PieceRun* last = b.runs.empty() ? nullptr : &b.runs.back();
        if (last && last->old == old && last->from + last->size == from) {
          ++last->count;
          last->size += size;
        } else {
          b.runs.push_back(PieceRun{q, 1, size, from, old, {}});
        }
      }
      if (!any_held) continue;
      bool named = true;
      for (PieceRun& run : b.runs) {
        if (run.old >= 0) continue;
        b.travelBytes += run.size;
        named = named && range_file_name(w_->chunksDir, item, run.from, &run.local);
      }
      if (!named) continue;
      item.build = static_cast<int32_t>(w_->builds.size());
      w_->reusedBytes += item.size - b.travelBytes;
      w_->builds.push_back(std::move(b));
    }
  }

 private:
  UpdateWork* w_;
};

}  // namespace

int update_pieces_plan(UpdateSession* s, UpdateWork* w, ProgressCallback progress, void* user, char* err,
                       size_t err_size) {
  if (!w->manifest.cuts.valid) return 1;
  const std::vector<SharedFileEntry>& entries = w->manifest.entries;
  struct Wanted {
    size_t entry;
    std::string path;
  };
  std::vector<bool> cut_old(entries.size(), false);
  for (const OldCopy& old : w->oldCopies) {
    if (!old.cut.pieces.empty()) cut_old[old.entry] = true;
  }
  std::vector<Wanted> wanted;
  std::vector<DownloadRequest> requests;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SharedFileEntry& e = entries[i];
    if (!e.needsUpdate || e.staged || !e.pieces) continue;
    // Without an old copy to take pieces from, the index only tells the cut of the file
    // this run writes, kept for the next patch so that it need not read the file whole: a
    // request worth making beside the chunks of a large file, not for a file sent whole.
    if (!cut_old[i] && e.chunkCount == 0) continue;
    Wanted item{i, {}};
    if (!index_file_name(w->chunksDir, i, e.sha256, &item.path)) continue;
    if (!update_holds_content(item.path, e.pieces->bytes, e.pieces->sha256)) {
      DownloadRequest r;
      r.remotePath = e.pieces->file.c_str();
      r.localPath = item.path;
      r.size = e.pieces->bytes;
      std::snprintf(r.sha256, sizeof r.sha256, "%s", e.pieces->sha256);
      r.verify = 1;
      requests.push_back(std::move(r));
      w->indexBytes += e.pieces->bytes;
    }
    wanted.push_back(std::move(item));
  }
  if (wanted.empty()) return 1;
  if (!requests.empty()) {
    // The bar's total for now: what travels unless the pieces save some of it.
    const int64_t total = w->indexBytes + (w->changedBytes - w->reusedBytes);
    if (!download_files(s, requests.data(), static_cast<int32_t>(requests.size()), 0, total, 0,
                        static_cast<int32_t>(requests.size()), kStageTextDownloadChanged, progress, user, err,
                        err_size)) {
      if (session_cancel_requested(s)) return 0;
      // An index that cannot be had only costs bytes: its file's pieces are fetched whole.
      if (err && err_size > 0) err[0] = '\0';
    }
  }

  PiecePlanner planner(w);
  for (const Wanted& want : wanted) {
    const SharedFileEntry& e = entries[want.entry];
    std::string bytes;
    char digest[SHA256_HEX_SIZE];
    if (!fs_read_file(want.path.c_str(), e.pieces->bytes, &bytes)) continue;
    sha256_hex_of_buffer(bytes.data(), bytes.size(), digest);
    if (std::strcmp(digest, e.pieces->sha256) != 0) continue;
    std::vector<int64_t> assets;
    if (e.chunkCount > 0) {
      for (const PackageChunk& c : e.chunks) assets.push_back(c.bytes);
    } else {
      assets.push_back(e.size);
    }
    EntryPieces ep;
    ep.entry = want.entry;
    std::string why;
    if (!piece_index_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), e.size, &assets, &ep.index,
                            &why) ||
        ep.index.pieceSize != w->manifest.cuts.pieceSize) {
      continue;
    }
    w->entryPieces.push_back(std::move(ep));
    planner.plan(w->entryPieces.size() - 1);
  }
  return 1;
}

void update_pieces_requests(UpdateWork* w, std::vector<DownloadRequest>* out, int64_t* ready_bytes) {
  CheckedCopy copy;
  *ready_bytes = 0;
  for (const PieceBuild& b : w->builds) {
    const PlanItem& item = w->items[b.item];
    if (item.build < 0) continue;
    for (const PieceRun& run : b.runs) {
      if (run.old >= 0) continue;
      if (range_ready(run, w->entryPieces[b.pieces].index, &copy)) {
        *ready_bytes += run.size;
        continue;
      }
      fs_remove_file(run.local.c_str());
      DownloadRequest r;
      r.remotePath = item.remote;
      r.localPath = run.local;
      r.size = run.size;
      r.remoteOffset = run.from;
      r.rangeOptional = 1;
      // Every run checks a range file against its pieces' digests before it uses it, and a
      // range lives only until its staged file is complete: no directory flush per range,
      // and one removed before anything flushes it costs no block allocation.
      r.syncLater = 1;
      out->push_back(std::move(r));
    }
  }
}

int64_t update_pieces_build(UpdateWork* w) {
  std::vector<char> block(kCopyBlock);
  CheckedCopy copy;
  int64_t refetch = 0;
  for (const PieceBuild& b : w->builds) {
    PlanItem& item = w->items[b.item];
    if (item.build < 0) continue;
    const std::string* pending = item.chunk >= 0 ? update_stage_pending(w, item.entry) : nullptr;
    if (pending ? build_in_stage(w, b, *pending, &copy) : build_target(*w, b, &block)) {
      item.present = true;
    } else {
      // Fetched whole after all: the bytes its pieces saved travel too.
      item.build = -1;
      w->reusedBytes -= item.size - b.travelBytes;
      refetch += item.size;
    }
    // Ranges built into a staged file stay until assembly completes that file: a run
    // killed before then rebuilds it from them instead of fetching them again.
    if (pending && item.build >= 0) continue;
    for (const PieceRun& run : b.runs) {
      if (run.old < 0) fs_remove_file(run.local.c_str());
    }
  }
  return refetch;
}

void update_pieces_remember(const UpdateWork& w) {
  const ContentCuts& cuts = w.manifest.cuts;
  const std::vector<SharedFileEntry>& entries = w.manifest.entries;
  std::vector<const char*> keep;
  keep.reserve(entries.size());
  for (const SharedFileEntry& e : entries) keep.push_back(e.sha256);
  piece_cache_prune(w.cacheDir, keep);
  if (!cuts.valid) return;
  // What the launcher learned of the files it just installed: the next patch finds their
  // chunks and pieces here instead of reading them whole.
  std::vector<const PieceIndex*> indexes(entries.size(), nullptr);
  for (const EntryPieces& ep : w.entryPieces) indexes[ep.entry] = &ep.index;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SharedFileEntry& e = entries[i];
    if (!e.needsUpdate || e.size <= 0 || (e.chunkCount == 0 && !indexes[i])) continue;
    piece_cache_store(w.cacheDir, e.sha256, file_cut_of_release(e, cuts, indexes[i]));
  }
}

}  // namespace kex
