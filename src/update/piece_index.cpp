/*
 * Converts a PieceIndex to its byte form and back. piece_index_encode writes the header and
 * records with put_u32, and piece_index_decode reads them with get_u32, checking each field in
 * turn. Every refusal goes through refuse, so a failed decode leaves *out empty and err starting
 * "piece index: ". The two u32 helpers fix the byte order whatever the host's order is.
 */
#include "update/piece_index.h"

#include <cstring>

namespace kex {
namespace {

void put_u32(std::string* s, uint32_t v) {
  // Writes the lowest byte first, so 3000 (0x0BB8) appends B8 0B 00 00.
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Returns false every time, so each check can end with a single return refuse(...).
bool refuse(PieceIndex* out, std::string* err, const char* why) {
  *out = PieceIndex{};
  *err = std::string("piece index: ") + why;
  return false;
}

}  // namespace

std::string piece_index_encode(const PieceIndex& index) {
  std::string s(PIECE_INDEX_MAGIC, 8);
  s.reserve(PIECE_INDEX_HEADER_BYTES + index.sizes.size() * PIECE_INDEX_RECORD_BYTES);
  put_u32(&s, static_cast<uint32_t>(index.pieceSize));
  put_u32(&s, static_cast<uint32_t>(index.sizes.size()));
  for (size_t i = 0; i < index.sizes.size(); ++i) {
    put_u32(&s, index.sizes[i]);
    // Each record is the piece's u32 size followed by its 32-byte digest, so sha needs at least as
    // many entries as sizes.
    s.append(reinterpret_cast<const char*>(index.sha[i].data()), 32);
  }
  return s;
}

bool piece_index_decode(const uint8_t* data, size_t n, int64_t file_size, const std::vector<int64_t>* asset_sizes,
                        PieceIndex* out, std::string* err) {
  *out = PieceIndex{};
  // Checks the length before memcmp and the header reads, so neither reads past n.
  if (n < PIECE_INDEX_HEADER_BYTES || std::memcmp(data, PIECE_INDEX_MAGIC, 8) != 0) {
    return refuse(out, err, "not a piece index");
  }
  const uint32_t piece_size = get_u32(data + 8);
  const uint32_t count = get_u32(data + 12);
  if (piece_size == 0) return refuse(out, err, "piece size 0");
  if (count == 0 || count > PIECE_INDEX_MAX_COUNT) return refuse(out, err, "piece count out of range");
  // The widened product cannot overflow even at the 2^24 limit. Requiring exact equality refuses
  // both truncated input and trailing bytes.
  if (static_cast<uint64_t>(n) != PIECE_INDEX_HEADER_BYTES + uint64_t{count} * PIECE_INDEX_RECORD_BYTES) {
    return refuse(out, err, "length does not match the piece count");
  }
  // Walk the asset boundaries along with the pieces: each must be met exactly.
  size_t asset = 0;
  // asset_end is the offset where the current asset ends in the whole file. It is -1 when there
  // are no assets, and a given but empty list refuses the first piece below.
  int64_t asset_end = asset_sizes && !asset_sizes->empty() ? (*asset_sizes)[0] : -1;
  int64_t sum = 0;
  out->pieceSize = piece_size;
  out->sizes.resize(count);
  out->sha.resize(count);
  const uint8_t* p = data + PIECE_INDEX_HEADER_BYTES;
  for (uint32_t i = 0; i < count; ++i, p += PIECE_INDEX_RECORD_BYTES) {
    const uint32_t size = get_u32(p);
    if (size == 0 || size > piece_size) return refuse(out, err, "piece size out of range");
    out->sizes[i] = size;
    std::memcpy(out->sha[i].data(), p + 4, 32);
    sum += size;
    if (asset_sizes) {
      // asset past the list means a piece came after the last asset ended. sum beyond asset_end
      // means a piece runs over a boundary.
      if (asset >= asset_sizes->size() || sum > asset_end) {
        return refuse(out, err, "a piece crosses the end of an asset");
      }
      // With sizes {4096,1,3000,4096} and assets {4097,7096}, sum reaches 4097 and moves asset_end
      // to 11193. At 11193, asset becomes 2 and nothing is added.
      if (sum == asset_end && ++asset < asset_sizes->size()) asset_end += (*asset_sizes)[asset];
    }
  }
  // Pieces that stop short of the last boundary leave asset below the list's size.
  if (asset_sizes && asset != asset_sizes->size()) return refuse(out, err, "the pieces end before the last asset");
  if (file_size >= 0 && sum != file_size) return refuse(out, err, "the pieces do not add up to the file size");
  return true;
}

}  // namespace kex
