// The piece index of a large shared file: the digests of the small content-defined pieces
// its chunks (or its whole-file asset) are cut into, so that a launcher holding an old copy
// of the file fetches only the pieces it does not have, as byte ranges of the assets.
//
// Binary, little-endian:
//   8 bytes  "KEXPCS1\n"
//   u32      pieceSize (the next_content_cut parameter the pieces were cut with)
//   u32      count (1 .. PIECE_INDEX_MAX_COUNT)
//   count x { u32 size (1 .. pieceSize); 32 bytes SHA-256 of the piece }
// Pieces are in file order and never cross an asset boundary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kex {

inline constexpr char PIECE_INDEX_MAGIC[] = "KEXPCS1\n";  // 8 bytes without the NUL
inline constexpr size_t PIECE_INDEX_HEADER_BYTES = 16;
inline constexpr size_t PIECE_INDEX_RECORD_BYTES = 36;
inline constexpr uint32_t PIECE_INDEX_MAX_COUNT = 16777216;

struct PieceIndex {
  int64_t pieceSize = 0;
  std::vector<uint32_t> sizes;
  std::vector<std::array<uint8_t, 32>> sha;
};

// The file's bytes. sizes and sha have the same length.
std::string piece_index_encode(const PieceIndex&);

// Strict: magic, counts, sizes in range, exact length; the sizes add up to file_size (not
// checked when file_size < 0); and, when asset_sizes is given, every asset boundary of the
// file falls on a piece boundary. False with err, *out then empty.
bool piece_index_decode(const uint8_t* data, size_t n, int64_t file_size, const std::vector<int64_t>* asset_sizes,
                        PieceIndex* out, std::string* err);

}  // namespace kex
