// Where large files and packages are cut into chunks, and chunks into pieces.
//
// Chunks are stored and cached by their digest, so a chunk that the next release repeats
// is neither stored nor downloaded again. Cutting at fixed offsets would spoil that for
// everything behind the first change, because every later byte moves. So cuts are chosen
// by content: a rolling hash over the last 64 bytes picks the cut, and behind a change the
// cuts fall on the same bytes as before within a chunk or two. The publisher and the
// launcher cut with the same code, so the launcher finds the pieces of its old copy of a
// file by cutting it the way the publisher cut the new one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kex {

// Smallest chunk size a package may be cut with; smaller ones would only make chunk lists
// long.
inline constexpr int64_t MIN_CHUNK_SIZE = 4096;

// Length of the next chunk of data[0, avail): at least chunk_size / 4 (unless fewer bytes
// are left), at most chunk_size. avail must be at least chunk_size unless the data ends at
// avail. chunk_size is at least MIN_CHUNK_SIZE.
size_t next_content_cut(const uint8_t* data, size_t avail, size_t chunk_size);

// Upper bound of the chunk count of next_content_cut over n bytes.
int64_t content_chunks_at_most(int64_t n, int64_t chunk_size);

// Cuts data[0, n), one chunk held in memory, into pieces of next_content_cut(piece_size)
// and hands each to on_piece with its offset in data and its raw SHA-256. A false from
// on_piece stops the cutting and is returned.
bool cut_chunk_pieces(const uint8_t* data, size_t n, size_t piece_size,
                      const std::function<bool(size_t off, size_t size, const uint8_t* sha)>& on_piece);

// Reads a stream chunk by chunk, each chunk whole in memory, cut by content
// (next_content_cut(chunk_size)) or, with by_content false, at every chunk_size bytes.
// Memory: one buffer of chunk_size bytes.
class ChunkReader {
 public:
  // Reads at most limit bytes of in (the caller checks what lies beyond); limit < 0 reads to
  // the end of the stream. in stays the caller's.
  ChunkReader(std::FILE* in, size_t chunk_size, bool by_content, int64_t limit = -1);

  // Starts over on another stream, keeping the buffer: cutting many files costs one
  // allocation.
  void restart(std::FILE* in, bool by_content, int64_t limit = -1);

  // 1 with the next chunk in *data/*size (valid until the next call), 0 at the end, -1 when
  // a read fails.
  int next(const uint8_t** data, size_t* size);

  // Bytes handed out so far.
  int64_t consumed() const { return consumed_; }

 private:
  std::FILE* in_;
  size_t chunkSize_;
  bool byContent_;
  int64_t left_;  // bytes still to read from in_, or -1 for all of it
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  int64_t consumed_ = 0;
};

// Streams a file and reports its content-defined cuts: first into chunks of chunk_size
// (or, with chunk_size 0, the whole file as one chunk), then each chunk into pieces of
// piece_size. on_piece gets (file offset, size, SHA-256 raw 32 bytes, chunk index) in order;
// a false from it stops the pass (false returned, err untouched).
// Memory: about chunk_size + one read buffer, never the whole file. False on read error.
bool cut_file_pieces(const char* path, int64_t chunk_size, int64_t piece_size,
                     const std::function<bool(int64_t off, int64_t size, const uint8_t* sha, int32_t chunk)>& on_piece,
                     std::string* err);

}  // namespace kex
