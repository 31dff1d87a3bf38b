/*
 * Content-defined cutting built on a gear rolling hash. next_content_cut picks one cut,
 * cut_chunk_pieces repeats it over a chunk held in memory, and ChunkReader refills a chunk-sized
 * buffer from a stream so that each cut sees a whole chunk ahead. cut_file_pieces joins them:
 * chunks from ChunkReader, then pieces inside each chunk. With chunk size 0, a private sliding
 * window replaces ChunkReader. The SHA-256 digests come from the library as hex and are turned
 * into raw bytes here.
 */
#include "update/content_cuts.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "fs/fs.h"
#include "fs/sha256.h"

namespace kex {
namespace {

// One fixed random word per byte value (splitmix64 from a constant seed), so cuts are the
// same on every machine and in every release.
constexpr std::array<uint64_t, 256> make_gear() {
  std::array<uint64_t, 256> g{};
  uint64_t x = 0x4B65784368756E6BULL;
  // Each entry is one splitmix64 step: the state advances by a fixed increment, and the result
  // goes through two multiply-and-xorshift rounds.
  for (auto& v : g) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return g;
}
// Built at compile time, so every build holds the same table and start-up does no work for it.
constexpr std::array<uint64_t, 256> kGear = make_gear();

// Decodes the hex digest two characters per byte, with the first character as the high nibble.
void sha256_raw(const uint8_t* data, size_t n, uint8_t out[32]) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(data, n, hex);
  auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
}

}  // namespace

size_t next_content_cut(const uint8_t* data, size_t avail, size_t chunk_size) {
  // Example: chunk_size 65536 gives min 16384; with 10000 bytes left, max is 10000, which is at
  // most min, so the rest is taken whole.
  size_t min = chunk_size / 4;
  size_t max = avail < chunk_size ? avail : chunk_size;
  if (max <= min) return max;
  // A cut is expected about every `min` bytes past the minimum, so chunks average about half
  // the chunk size and rarely hit the hard limit. The top bits of the hash are the ones that
  // depend on all of the last 64 bytes.
  const int bits = std::bit_width(min) - 1;
  // With min 16384, bits is 14, so the mask keeps the top 14 bits and a cut fires with chance 1 in
  // 16384 per byte.
  const uint64_t mask = ((uint64_t{1} << bits) - 1) << (64 - bits);
  uint64_t h = 0;
  // Warm the hash over the 64 bytes before the first allowed cut.
  size_t start = min > 64 ? min - 64 : 0;
  // Each step shifts the hash left one bit, so a byte's share leaves the 64-bit word after 64 more
  // bytes. For min 16384, warming covers bytes 16320 to 16383.
  for (size_t i = start; i < min; ++i) h = (h << 1) + kGear[data[i]];
  for (size_t i = min; i < max; ++i) {
    h = (h << 1) + kGear[data[i]];
    // The cut falls after byte i, so a content cut is always longer than min.
    if ((h & mask) == 0) return i + 1;
  }
  // No hash match before the limit: the chunk ends at the hard limit or at the end of the data.
  return max;
}

int64_t content_chunks_at_most(int64_t n, int64_t chunk_size) {
  int64_t min = chunk_size / 4;
  // Every chunk but the last is at least min long. Example: n 100000 and chunk_size 65536 give min
  // 16384, and the bound is 100000 / 16384 + 1 = 7.
  return n / min + 1;
}

bool cut_chunk_pieces(const uint8_t* data, size_t n, size_t piece_size,
                      const std::function<bool(size_t off, size_t size, const uint8_t* sha)>& on_piece) {
  uint8_t sha[32];
  // Each cut is at least one byte while bytes remain, so the loop always advances. The pieces tile
  // data with no gaps.
  for (size_t at = 0; at < n;) {
    size_t cut = next_content_cut(data + at, n - at, piece_size);
    sha256_raw(data + at, cut, sha);
    if (!on_piece(at, cut, sha)) return false;
    at += cut;
  }
  return true;
}

ChunkReader::ChunkReader(std::FILE* in, size_t chunk_size, bool by_content, int64_t limit)
    : in_(in), chunkSize_(chunk_size), byContent_(by_content), left_(limit), buf_(chunk_size) {}

// Resets only the reading state; chunkSize_ and buf_ carry over to the new stream.
void ChunkReader::restart(std::FILE* in, bool by_content, int64_t limit) {
  in_ = in;
  byContent_ = by_content;
  left_ = limit;
  pos_ = end_ = 0;
  eof_ = failed_ = false;
  consumed_ = 0;
}

int ChunkReader::next(const uint8_t** data, size_t* size) {
  // A read failure is sticky: every later call also returns -1.
  if (failed_) return -1;
  // A content cut needs a whole chunk's worth of bytes ahead unless the stream ends sooner.
  if (end_ - pos_ < chunkSize_ && !eof_) {
    // Moves the unread tail to the front so the buffer can be topped up to a full chunk.
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < chunkSize_ && !eof_) {
      size_t want = chunkSize_ - end_;
      // With a limit, reads never go past it; left_ counts down to 0.
      if (left_ >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), left_));
      size_t got = want ? std::fread(buf_.data() + end_, 1, want, in_) : 0;
      end_ += got;
      if (left_ >= 0) left_ -= static_cast<int64_t>(got);
      // A short read is a failure only when the stream's error flag is set; otherwise it marks the
      // end of the stream.
      if (got < want && std::ferror(in_)) {
        failed_ = true;
        return -1;
      }
      // End of input is either the end of the stream or an exhausted limit. After that, the
      // buffered bytes are handed out without further reads.
      if (got < want || left_ == 0) eof_ = true;
    }
  }
  size_t avail = end_ - pos_;
  // 0 comes only once the buffer is drained and no more input is coming.
  if (avail == 0) return 0;
  size_t cut = byContent_ ? next_content_cut(buf_.data() + pos_, avail, chunkSize_) : std::min(avail, chunkSize_);
  *data = buf_.data() + pos_;
  *size = cut;
  pos_ += cut;
  // consumed_ lets callers find a chunk's offset as consumed() minus its size.
  consumed_ += static_cast<int64_t>(cut);
  return 1;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file as one chunk: pieces are cut from a window of a few pieces that slides
// along the file.
bool cut_stream_pieces(std::FILE* in, size_t piece_size,
                       const std::function<bool(int64_t, int64_t, const uint8_t*, int32_t)>& on_piece, bool* read_failed) {
  // The window holds at least four pieces, and never less than 1 MiB, so one refill serves several
  // cuts.
  std::vector<uint8_t> buf(std::max<size_t>(piece_size * 4, size_t{1} << 20));
  size_t pos = 0, end = 0;
  bool eof = false;
  int64_t off = 0;
  uint8_t sha[32];
  for (;;) {
    // A refill fills the whole window, not just one piece's worth, keeping the number of reads
    // low.
    if (end - pos < piece_size && !eof) {
      std::memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
      while (end < buf.size() && !eof) {
        size_t got = std::fread(buf.data() + end, 1, buf.size() - end, in);
        end += got;
        // A read of zero bytes is either an error or the end of the stream; the error flag tells
        // which.
        if (got == 0) {
          if (std::ferror(in)) {
            *read_failed = true;
            return false;
          }
          eof = true;
        }
      }
    }
    if (pos == end) return true;
    size_t cut = next_content_cut(buf.data() + pos, end - pos, piece_size);
    sha256_raw(buf.data() + pos, cut, sha);
    // The whole file is a single chunk, so the chunk index is always 0.
    if (!on_piece(off, static_cast<int64_t>(cut), sha, 0)) return false;
    pos += cut;
    off += static_cast<int64_t>(cut);
  }
}

}  // namespace

bool cut_file_pieces(const char* path, int64_t chunk_size, int64_t piece_size,
                     const std::function<bool(int64_t off, int64_t size, const uint8_t* sha, int32_t chunk)>& on_piece,
                     std::string* err) {
  // A chunk_size of 0 means the whole file as one chunk; any other value, like piece_size, must be
  // at least MIN_CHUNK_SIZE.
  if (piece_size < MIN_CHUNK_SIZE || (chunk_size != 0 && chunk_size < MIN_CHUNK_SIZE)) {
    *err = "cut sizes out of range";
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> in(fs_open(path, "rb"));
  if (!in) {
    *err = std::string(path) + ": cannot open the file";
    return false;
  }
  auto read_error = [&] {
    *err = std::string(path) + ": cannot read the file";
    return false;
  };
  if (chunk_size == 0) {
    bool read_failed = false;
    if (cut_stream_pieces(in.get(), static_cast<size_t>(piece_size), on_piece, &read_failed)) return true;
    // A false caused by on_piece leaves err untouched; only a read failure writes it.
    return read_failed ? read_error() : false;
  }
  ChunkReader chunks(in.get(), static_cast<size_t>(chunk_size), true);
  const uint8_t* data = nullptr;
  size_t size = 0;
  int32_t index = 0;
  for (int got; (got = chunks.next(&data, &size)) != 0; ++index) {
    if (got < 0) return read_error();
    // Example: a second chunk of 30000 bytes after a first of 20000 gives consumed 50000 and base
    // 20000.
    const int64_t base = chunks.consumed() - static_cast<int64_t>(size);
    bool go_on = cut_chunk_pieces(data, size, static_cast<size_t>(piece_size), [&](size_t off, size_t n, const uint8_t* sha) {
      return on_piece(base + static_cast<int64_t>(off), static_cast<int64_t>(n), sha, index);
    });
    // A stop from on_piece ends the whole file, not only the current chunk.
    if (!go_on) return false;
  }
  return true;
}

}  // namespace kex
