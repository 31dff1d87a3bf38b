#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "install/install_journal.h"
#include "net/package_cache.h"
#include "update/checked_copy.h"
#include "update/file_cut.h"
#include "update/update_messages.h"
#include "update/update_steps.h"

namespace kex {
namespace {

// Large files are copied and hashed in one pass, a block at a time.
constexpr size_t kAssemblyBlock = 262144;

enum class Assembly { kDone, kCannotCreate, kBad };

// Copies the chunks of entry (position index) into its staging target through a ".pending"
// file, hashing as it copies. kDone when the result has the entry's size and digest; the
// chunk files are then removed. Otherwise nothing of the assembly is left.
Assembly assemble_large_file(const SharedFileEntry& e, size_t index, const std::string& chunks_dir,
                             const std::string& target) {
  std::string pending;
  if (!fs_pending_sibling(target.c_str(), &pending)) return Assembly::kCannotCreate;
  fs_remove_file(pending.c_str());
  std::FILE* out = fs_open(pending.c_str(), "wbx");
  if (out == nullptr) return Assembly::kCannotCreate;
  Sha256Context ctx;
  sha256_init(&ctx);
  std::vector<char> block(kAssemblyBlock);
  bool good = true;
  for (size_t j = 0; good && j < e.chunks.size(); ++j) {
    std::string name;
    std::FILE* in = nullptr;
    if (!update_chunk_file_name(chunks_dir, index, e.sha256, j, &name) ||
        (in = fs_open(name.c_str(), "rb")) == nullptr) {
      good = false;
      break;
    }
    int64_t copied = 0;
    size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
      sha256_update(&ctx, block.data(), n);
      if (std::fwrite(block.data(), 1, n, out) != n) good = false;
      copied += static_cast<int64_t>(n);
    }
    if (std::ferror(in) || copied != e.chunks[j].bytes) good = false;
    std::fclose(in);
  }
  good = fs_flush_to_disk(out) && good;
  good = std::fclose(out) == 0 && good;
  char digest[SHA256_HEX_SIZE];
  sha256_final_hex(&ctx, digest);
  good = good && fs_file_size(pending.c_str()) == e.size && std::strcmp(digest, e.sha256) == 0 &&
         fs_replace_file(pending.c_str(), target.c_str());
  if (!good) {
    fs_remove_file(pending.c_str());
    return Assembly::kBad;
  }
  for (size_t j = 0; j < e.chunks.size(); ++j) {
    std::string name;
    if (update_chunk_file_name(chunks_dir, index, e.sha256, j, &name)) fs_remove_file(name.c_str());
  }
  return Assembly::kDone;
}

// Fills the chunks of entry (position index) that this run did not write into its pending
// file (the stage_file.h path) from their chunk files, checking each against its digest as
// it is copied, flushes the file to disk once and checks its size before it replaces
// target. kDone removes the chunk files; otherwise nothing of the assembly is left.
//
// The whole file is not hashed again. Its chunks tile it (their sizes add up to its size,
// each written at its own offset), and every byte of the pending file was checked on its
// way in against a digest the manifest vouches for: a chunk copied from the player's disk
// against the chunk's digest, a chunk rebuilt from pieces piece by piece against the
// piece index, whose own digest the manifest gives, and a chunk that travelled here against
// the chunk's digest. The file is then the publisher's by construction; a second pass would
// read back from the page cache the bytes just checked, and cost a SHA-256 pass per byte.
Assembly assemble_in_place(const UpdateWork& w, size_t index, const std::string& pending, const std::string& target,
                           CheckedCopy* copy) {
  const SharedFileEntry& e = w.manifest.entries[index];
  std::vector<char> in_stage(e.chunks.size(), 0);
  for (const PlanItem& item : w.items) {
    if (item.entry == index && item.inStage && item.chunk >= 0 && static_cast<size_t>(item.chunk) < in_stage.size()) {
      in_stage[static_cast<size_t>(item.chunk)] = 1;
    }
  }
  std::FILE* out = fs_open(pending.c_str(), "r+b");
  if (out == nullptr) return Assembly::kCannotCreate;
  bool good = true;
  int64_t offset = 0;
  for (size_t j = 0; good && j < e.chunks.size(); offset += e.chunks[j].bytes, ++j) {
    if (in_stage[j]) continue;
    std::string name;
    std::FILE* in = nullptr;
    std::array<uint8_t, 32> want;
    if (!sha256_raw_from_hex(e.chunks[j].sha256, &want) ||
        !update_chunk_file_name(w.chunksDir, index, e.sha256, j, &name) ||
        (in = fs_open(name.c_str(), "rb")) == nullptr || !fs_seek(out, offset)) {
      if (in) std::fclose(in);
      good = false;
      break;
    }
    // A chunk file longer than its chunk is caught too: the copy reads the chunk's size.
    const CheckedPart part{e.chunks[j].bytes, &want};
    good = fs_file_size(name.c_str()) == e.chunks[j].bytes && copy->pass(in, out, &part, 1);
    std::fclose(in);
  }
  good = fs_flush_to_disk(out) && good;
  good = std::fclose(out) == 0 && good;
  good = good && offset == e.size && fs_file_size(pending.c_str()) == e.size &&
         fs_replace_file(pending.c_str(), target.c_str());
  if (!good) {
    fs_remove_file(pending.c_str());
    return Assembly::kBad;
  }
  for (size_t j = 0; j < e.chunks.size(); ++j) {
    std::string name;
    if (update_chunk_file_name(w.chunksDir, index, e.sha256, j, &name)) fs_remove_file(name.c_str());
  }
  // The ranges built into it are of no further use either. Gone now, before the install
  // syncs the volume, they never take disk blocks, and removing them costs nothing later.
  for (const PieceBuild& b : w.builds) {
    if (w.items[b.item].entry != index) continue;
    for (const PieceRun& run : b.runs) {
      if (run.old < 0 && !run.local.empty()) fs_remove_file(run.local.c_str());
    }
  }
  return Assembly::kDone;
}

}  // namespace

int update_assemble(UpdateSession* s, const std::string& cache_dir, UpdateWork* w, const ProgressSink& sink,
                    PartedFile* platform_package, char* err, size_t err_size) {
  const ChannelPointer& c = s->channel;
  std::vector<SharedFileEntry>& entries = w->manifest.entries;
  // Everything that travels is in by now: joining reports the download as complete.
  const int64_t total = w->total;
  CheckedCopy copy;
  for (size_t i = 0; i < entries.size(); ++i) {
    SharedFileEntry& e = entries[i];
    if (!e.needsUpdate || e.staged || e.chunkCount == 0) continue;
    if (session_cancel_requested(s)) return update_fail(err, err_size, kMsgUpdateCancelled);
    std::string target;
    if (!install_join_under(w->stageDir, e.path.c_str(), &target) || !fs_make_parent_dirs(target.c_str())) {
      return update_fail(err, err_size, kMsgAssemblyPathTooLong);
    }
    sink.report(kStageAssembling, total, total, 0.0, 100.0, 0, 0, e.path.c_str());
    auto pending = w->stagePending.find(i);
    const bool in_place = pending != w->stagePending.end() && !pending->second.empty();
    switch (in_place ? assemble_in_place(*w, i, pending->second, target, &copy)
                     : assemble_large_file(e, i, w->chunksDir, target)) {
      case Assembly::kDone: break;
      case Assembly::kCannotCreate: return update_fail(err, err_size, kMsgAssemblyCreateFailed);
      case Assembly::kBad: return update_fail(err, err_size, kMsgAssemblyFailed);
    }
    e.staged = 1;
  }

  // The install reads the platform package where it lies: the zip an older run joined, or
  // its chunk files in order.
  *platform_package = PartedFile{w->platformZip, {FilePart{w->platformZip, w->platformZipSize}}};
  if (!w->platformZipComplete) {
    sink.report(kStageAssembling, total, total, 0.0, 100.0, 0, 0, kStageTextAssemblePlatform);
    const PackageRequest request{cache_dir.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision,
                                 &c.platformPackage};
    if (!package_parts(request, platform_package, ErrorBuffer{err, err_size})) return 0;
  }
  return 1;
}

}  // namespace kex
