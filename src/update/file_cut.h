// What the launcher knows of where a file's content is cut: the digests of its
// content-defined chunks and of the pieces each chunk is cut into, as the publisher cuts a
// release. A changed large file is rebuilt from the parts of its old copy whose digests the
// new release lists; the cut of that old copy comes from cutting it here or, when the state
// cache vouches for the file (same size and time as installed), from the record this
// module kept in the game directory's cache when the launcher last learned it, so an
// unchanged archive is not read whole again at every patch.
//
// A record only ever names digests; whatever is copied on its word is checked against the
// release's digests as it is copied, so a stale or damaged record costs bytes, never data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/piece_index.h"
#include "update/shared_manifest.h"

namespace kex {

struct CutPart {
  int64_t size = 0;
  std::array<uint8_t, 32> sha{};
};

struct FileCut {
  int64_t chunkSize = 0;  // the chunk cut parameter; 0: the file is one chunk (no chunk list)
  int64_t pieceSize = 0;  // the piece cut parameter; 0: no pieces
  int64_t fileSize = 0;
  std::vector<CutPart> chunks;  // in file order; empty when chunkSize is 0
  std::vector<CutPart> pieces;  // in file order, never across a chunk boundary; empty when unknown
};

// 32 raw bytes from 64 hex digits (either case). False when text is not that.
bool sha256_raw_from_hex(const char* text, std::array<uint8_t, 32>* out);

// Reads the file at path once and cuts it as the publisher does: into chunks by
// next_content_cut(chunk_size) over the whole file (chunk_size 0: the file is one chunk),
// each chunk into pieces by next_content_cut(piece_size) (piece_size 0: chunks only).
// keep_going is asked between
// chunks; false from it stops the pass. Memory: one chunk (or a few pieces) at a time.
// False when the file cannot be read or the pass was stopped.
bool file_cut_compute(const std::string& path, int64_t chunk_size, int64_t piece_size,
                      const std::function<bool()>& keep_going, FileCut* out);

// The cut of a release's file as its manifest entry and piece index give it (index may be
// null: chunks only). An entry delivered whole has no chunk list.
FileCut file_cut_of_release(const SharedFileEntry& e, const ContentCuts& cuts, const PieceIndex* index);

// The bytes of a record and back. Decoding is strict (magic, counts, sizes adding up to
// the file size, pieces within chunks, a trailing digest of the whole record).
std::string file_cut_encode(const FileCut& cut);
bool file_cut_decode(const std::string& bytes, FileCut* out);

// The record of the file whose digest is sha256 (64 lowercase hex) cut with these
// parameters, kept under cache_dir. load is false when there is none or it does not
// decode; store writes it whole (pending sibling, replacing rename) and may fail quietly:
// a missing record only costs a read of the file.
bool piece_cache_load(const std::string& cache_dir, const char* sha256, int64_t chunk_size, int64_t piece_size,
                      FileCut* out);
bool piece_cache_store(const std::string& cache_dir, const char* sha256, const FileCut& cut);

// Removes every record whose file digest is not in keep (64 lowercase hex each).
void piece_cache_prune(const std::string& cache_dir, const std::vector<const char*>& keep);

}  // namespace kex
