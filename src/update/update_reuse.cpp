// Pieces the player's disk already holds are copied into their staging places instead of
// being downloaded. A piece is found by its digest: a whole file among the game directory's
// shared files and the files the release drops (a file that moved or was copied costs
// nothing), or a chunk of a changed large file at its offset in the old copy of that file
// (an edit in place costs only the chunks it touches) or, on a channel that publishes its
// cut parameters, wherever the old copy cut the same way holds it (an insertion costs only
// the chunks around it). The old files are only read; every
// copy is checked against the digest as it is made, so a file that changed under us makes
// its piece a download, never a failure.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "install/install_journal.h"
#include "update/checked_copy.h"
#include "update/content_cuts.h"
#include "update/stage_file.h"
#include "update/update_messages.h"
#include "update/update_steps.h"

namespace kex {
namespace {

// A file of the game directory that may hold a wanted piece.
struct Candidate {
  std::string rel;
  std::string abs;
  int64_t size = 0;
  std::string sha256;   // known digest of the whole file, or empty
  bool hashed = false;  // sha256 was computed here (or could not be)
};

// Copies size bytes at offset of src to target through "<target>.reuse" (apart from the
// downloads' own ".pending", which may hold a resumable part of the same piece), checking
// the digest as it copies. True when target then holds the piece; otherwise nothing of the
// copy is left.
bool copy_piece(const std::string& src, int64_t offset, int64_t size, const char* sha256, const std::string& target,
                CheckedCopy* copy) {
  std::array<uint8_t, 32> want;
  if (!sha256_raw_from_hex(sha256, &want)) return false;
  const std::string temp = target + ".reuse";
  fs_remove_file(temp.c_str());
  std::FILE* in = fs_open(src.c_str(), "rb");
  if (in == nullptr) return false;
  std::FILE* out = fs_open(temp.c_str(), "wbx");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  const CheckedPart part{size, &want};
  bool good = fs_seek(in, offset) && copy->pass(in, out, &part, 1);
  std::fclose(in);
  good = fs_flush_to_disk(out) && good;
  good = std::fclose(out) == 0 && good;
  good = good && fs_replace_file(temp.c_str(), target.c_str());
  if (!good) fs_remove_file(temp.c_str());
  return good;
}

std::string_view base_name(std::string_view rel) {
  const size_t slash = rel.find_last_of('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

class Reuse {
 public:
  Reuse(const UpdateSession* s, UpdateWork* w) : s_(s), w_(w) {}

  // Lists the files that may hold a wanted whole file: those of a wanted size only.
  void find_candidates() {
    const std::vector<SharedFileEntry>& entries = w_->manifest.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      const SharedFileEntry& e = entries[i];
      if (e.needsUpdate && !e.staged && e.size > 0) wanted_sizes_[e.size] = 1;
    }
    if (wanted_sizes_.empty()) return;
    for (size_t i = 0; i < entries.size(); ++i) {
      const SharedFileEntry& e = entries[i];
      const int64_t size = w_->index.localSizes[i];
      if (size <= 0 || !wanted_sizes_.count(size)) continue;
      // The index pass found an unchanged file to hold the published digest.
      add_candidate(e.path, e.needsUpdate ? nullptr : e.sha256);
    }
    for (const ObsoleteFile& o : w_->index.obsolete) {
      if (o.size > 0 && wanted_sizes_.count(o.size)) add_candidate(o.path, nullptr);
    }
  }

  // The old copies of every changed large file: the file at its own path, then a file the
  // release drops that has its name (where it moved from).
  void find_old_copies() {
    const std::vector<SharedFileEntry>& entries = w_->manifest.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      const SharedFileEntry& e = entries[i];
      const bool by_pieces = w_->manifest.cuts.valid && w_->manifest.cuts.pieceSize > 0 && e.pieces != nullptr;
      if (!e.needsUpdate || e.staged || (e.chunkCount == 0 && !by_pieces)) continue;
      std::vector<std::string> rels;
      if (w_->index.localSizes[i] > 0) rels.push_back(e.path);
      for (const ObsoleteFile& o : w_->index.obsolete) {
        if (o.size > 0 && ascii_iequals(base_name(o.path), base_name(e.path))) {
          rels.push_back(o.path);
          break;
        }
      }
      for (const std::string& rel : rels) {
        Candidate c;
        c.rel = rel;
        int64_t time = 0;
        if (!install_join_under(s_->gameRoot, rel.c_str(), &c.abs) ||
            !fs_file_info(c.abs.c_str(), &c.size, &time) || c.size <= 0) {
          continue;
        }
        if (const char* vouched = vouched_digest(rel, c.size, time)) c.sha256 = vouched;
        old_[i].push_back(old_files_.size());
        old_files_.push_back(std::move(c));
      }
    }
  }

  bool anything_to_try() const {
    if (!candidates_.empty()) return true;
    for (size_t i = 0; i < w_->manifest.entries.size(); ++i) {
      const SharedFileEntry& e = w_->manifest.entries[i];
      if (e.needsUpdate && !e.staged && !old_copies(i).empty()) return true;
    }
    return false;
  }

  // Stages every changed file that some candidate holds whole.
  void reuse_whole_files() {
    std::vector<SharedFileEntry>& entries = w_->manifest.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      SharedFileEntry& e = entries[i];
      if (!e.needsUpdate || e.staged || e.size <= 0) continue;
      if (session_cancel_requested(s_)) return;
      auto found = by_size_.find(e.size);
      if (found == by_size_.end()) continue;
      std::string target;
      if (!install_join_under(w_->stageDir, e.path.c_str(), &target)) continue;
      // Files whose digest is known first; the others are hashed once, when a file of their
      // size is wanted.
      for (int pass = 0; pass < 2 && !e.staged; ++pass) {
        for (size_t k : found->second) {
          Candidate& c = candidates_[k];
          if (pass == 0 && c.sha256.empty()) continue;
          if (pass == 1) {
            // The index pass has read the file at the wanted file's own path already.
            if (c.hashed || !c.sha256.empty() || c.rel == e.path) continue;
            c.hashed = true;
            char digest[SHA256_HEX_SIZE];
            if (!sha256_hex_of_file(c.abs.c_str(), digest)) continue;
            c.sha256 = digest;
          }
          if (!ascii_iequals(c.sha256, e.sha256) || !fs_make_parent_dirs(target.c_str())) continue;
          if (copy_piece(c.abs, 0, e.size, e.sha256, target, &copy_)) {
            e.staged = 1;
            break;
          }
        }
      }
      if (e.staged) w_->reusedBytes += e.size;
    }
    // Every piece of a file staged whole here is there; files staged by an earlier run
    // have no pieces.
    for (PlanItem& item : w_->items) {
      if (entries[item.entry].staged) item.present = true;
    }
  }

  // Channels that publish their cut parameters: cuts the old copy of every changed file
  // whose pieces are still wanted the way the channel cut the new one (or takes the cut
  // the piece cache remembers for it), so that reuse_chunks and the piece planning find
  // wanted chunks and pieces wherever an insertion or a deletion moved them.
  void cut_old_copies() {
    const ContentCuts& cuts = w_->manifest.cuts;
    if (!cuts.valid) return;
    const std::vector<SharedFileEntry>& entries = w_->manifest.entries;
    for (const auto& [i, copies] : old_) {
      const SharedFileEntry& e = entries[i];
      if (e.staged || !entry_wants_pieces(i)) continue;
      const int64_t chunk_size = e.chunkCount > 0 ? cuts.chunkSize : 0;
      const bool need_pieces = e.pieces != nullptr;
      for (size_t k : copies) {
        if (session_cancel_requested(s_)) return;
        const Candidate& c = old_files_[k];
        OldCopy old;
        old.entry = i;
        old.abs = c.abs;
        const bool known = !c.sha256.empty() &&
                           piece_cache_load(w_->cacheDir, c.sha256.c_str(), chunk_size, cuts.pieceSize, &old.cut) &&
                           old.cut.fileSize == c.size && (!need_pieces || !old.cut.pieces.empty());
        if (!known) {
          if (!file_cut_compute(c.abs, chunk_size, cuts.pieceSize, [this] { return !session_cancel_requested(s_); },
                                &old.cut) ||
              old.cut.fileSize != c.size) {
            continue;
          }
          // Kept under the digest the state cache vouches for: trusted again only while it does.
          if (!c.sha256.empty()) piece_cache_store(w_->cacheDir, c.sha256.c_str(), old.cut);
        }
        w_->oldCopies.push_back(std::move(old));
      }
    }
  }

  // Stages every chunk of a changed large file that its old copy holds at the same offset.
  void reuse_chunks() {
    std::vector<SharedFileEntry>& entries = w_->manifest.entries;
    for (PlanItem& item : w_->items) {
      if (item.present || item.chunk < 0) continue;
      if (session_cancel_requested(s_)) return;
      const SharedFileEntry& e = entries[item.entry];
      if (e.staged) continue;
      // A chunk an earlier run finished is checked by fetching, as every resumed piece.
      if (fs_file_size(item.local.c_str()) == item.size) continue;
      // The publisher cuts a file by content only while its chunks stay within the format's
      // limit; beyond that its cuts are fixed, and the in-place rule finds what an edit left.
      const ContentCuts& cuts = w_->manifest.cuts;
      if (cuts.valid && content_chunks_at_most(e.size, cuts.chunkSize) <= MANIFEST_MAX_CHUNKS_PER_FILE) {
        if (reuse_chunk_by_content(&item)) {
          item.present = true;
          w_->reusedBytes += item.size;
        }
        continue;
      }
      for (const Candidate* old : old_copies(item.entry)) {
        if (old->size < item.offset + item.size) continue;
        if (place_chunk(old->abs, item.offset, &item)) {
          item.present = true;
          w_->reusedBytes += item.size;
          break;
        }
      }
    }
  }

 private:
  void add_candidate(const std::string& rel, const char* known) {
    Candidate c;
    c.rel = rel;
    int64_t time = 0;
    if (!install_join_under(s_->gameRoot, rel.c_str(), &c.abs) || !fs_file_info(c.abs.c_str(), &c.size, &time)) return;
    if (known) {
      c.sha256 = known;
    } else if (const char* vouched = vouched_digest(rel, c.size, time)) {
      c.sha256 = vouched;
    }
    by_size_[c.size].push_back(candidates_.size());
    candidates_.push_back(std::move(c));
  }

  // Copies the chunk from wherever a cut old copy of its file holds its digest.
  bool reuse_chunk_by_content(PlanItem* item) {
    std::array<uint8_t, 32> want;
    if (!sha256_raw_from_hex(item->sha256, &want)) return false;
    for (const OldCopy& old : w_->oldCopies) {
      if (old.entry != item->entry) continue;
      int64_t at = 0;
      for (const CutPart& c : old.cut.chunks) {
        if (c.size == item->size && c.sha == want) return place_chunk(old.abs, at, item);
        at += c.size;
      }
    }
    return false;
  }

  // Plans the copy of the chunk from offset of src straight into the stage's pending file
  // at its own offset, made (and checked) by fetching while the rest travels; where that
  // file cannot be had, copies it now into its chunk file, checking it as it goes.
  bool place_chunk(const std::string& src, int64_t offset, PlanItem* item) {
    if (update_stage_pending(w_, item->entry)) {
      w_->stageCopies.push_back(StageCopy{static_cast<size_t>(item - w_->items.data()), src, offset});
      return true;
    }
    return copy_piece(src, offset, item->size, item->sha256, item->local, &copy_);
  }

  // The digest the state cache remembers for the file at rel when it still has this size
  // and time, else null.
  const char* vouched_digest(const std::string& rel, int64_t size, int64_t time) const {
    const int32_t k = w_->stateCache.find(rel);
    if (k < 0) return nullptr;
    const FileStateEntry& f = w_->stateCache.entries[static_cast<size_t>(k)];
    char mtime[32];
    *std::to_chars(mtime, mtime + sizeof mtime - 1, time).ptr = '\0';
    return f.size == size && std::strcmp(f.mtime, mtime) == 0 ? f.sha256 : nullptr;
  }

  // Whether some wanted piece of entry i still needs staging.
  bool entry_wants_pieces(size_t i) const {
    for (const PlanItem& item : w_->items) {
      if (item.entry == i && !item.present && fs_file_size(item.local.c_str()) != item.size) return true;
    }
    return false;
  }

  std::vector<const Candidate*> old_copies(size_t i) const {
    std::vector<const Candidate*> out;
    auto found = old_.find(i);
    if (found != old_.end()) {
      for (size_t k : found->second) out.push_back(&old_files_[k]);
    }
    return out;
  }

  const UpdateSession* s_;
  UpdateWork* w_;
  CheckedCopy copy_;
  std::unordered_map<int64_t, char> wanted_sizes_;
  std::vector<Candidate> candidates_;
  std::unordered_map<int64_t, std::vector<size_t>> by_size_;
  std::vector<Candidate> old_files_;
  std::unordered_map<size_t, std::vector<size_t>> old_;
};

}  // namespace

void update_reuse(const UpdateSession* s, UpdateWork* w, const ProgressSink& sink) {
  if (w->items.empty()) return;
  Reuse reuse(s, w);
  reuse.find_candidates();
  reuse.find_old_copies();
  if (!reuse.anything_to_try()) return;
  sink.report(kStagePreparing, 0, 0, 0.0, 0.0, 0, 0, kStageTextReuse);
  reuse.reuse_whole_files();
  reuse.cut_old_copies();
  reuse.reuse_chunks();
}

}  // namespace kex
