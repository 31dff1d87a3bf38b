/*
 * Builds, stores and reloads a file's chunk and piece lists (FileCut). file_cut_compute cuts a
 * local file with the content_cuts functions, and file_cut_of_release builds the same shape from a
 * release entry and its piece index. file_cut_encode and file_cut_decode turn a FileCut into a
 * little-endian record that ends with a SHA-256 of everything before it, and back. The piece_cache
 * functions keep such records in the s4-cuts folder under a cache directory, named by file digest
 * and both cut sizes; they reload a record only when its sizes match and delete any whose digest
 * is not in a keep list.
 */
#include "update/file_cut.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "update/content_cuts.h"

namespace kex {
namespace {

constexpr char kRecordMagic[] = "KEXCUT1\n";  // 8 bytes without the NUL
// Header layout: magic, then file size as u64, then chunk size, piece size, chunk count and piece
// count as u32 each, 32 bytes in all.
constexpr size_t kRecordHeader = 8 + 8 + 4 + 4 + 4 + 4;
// Each chunk or piece is stored as a u32 size followed by its 32 raw digest bytes.
constexpr size_t kPartBytes = 4 + 32;
constexpr char kCutsDirName[] = "s4-cuts";
// Caps how many bytes piece_cache_load reads for one record.
constexpr int64_t kRecordMaxBytes = 1073741824;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void raw_sha(const void* data, size_t n, std::array<uint8_t, 32>* out) {
  char hex[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(data, n, hex);
  sha256_raw_from_hex(hex, out);
}

// Low byte first; only the low 32 bits of v are written.
void put_u32(std::string* s, uint64_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string* s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads from the highest byte down, shifting each one in. There is no bounds check here:
// file_cut_decode checks the exact record length first.
uint64_t get_le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Parts read from s at *at; each size from 1 to limit, adding up to total.
bool get_parts(const std::string& s, size_t* at, uint64_t count, int64_t limit, int64_t total,
               std::vector<CutPart>* out) {
  out->resize(count);
  int64_t sum = 0;
  for (CutPart& p : *out) {
    p.size = static_cast<int64_t>(get_le(s, *at, 4));
    std::memcpy(p.sha.data(), s.data() + *at + 4, 32);
    *at += kPartBytes;
    // Each part must be 1 to limit bytes. A non-empty list must also add up to the file size; an
    // empty list passes.
    if (p.size < 1 || p.size > limit) return false;
    sum += p.size;
  }
  return count == 0 || sum == total;
}

bool record_path(const std::string& cache_dir, const char* sha256, int64_t chunk_size, int64_t piece_size,
                 std::string* out) {
  char name[128];
  // %.64s keeps at most 64 characters of the digest, so the name is the digest, the chunk size and
  // the piece size joined by dashes.
  std::snprintf(name, sizeof name, "%.64s-%lld-%lld.cut", sha256, static_cast<long long>(chunk_size),
                static_cast<long long>(piece_size));
  std::string dir;
  dir.reserve(cache_dir.size() + 160);
  dir = cache_dir;
  dir += kNativeSeparator;
  dir += kCutsDirName;
  dir += kNativeSeparator;
  dir += name;
  // A path that would reach PATH_MAX_BYTES is refused rather than cut short.
  if (dir.size() >= PATH_MAX_BYTES) return false;
  *out = std::move(dir);
  return true;
}

}  // namespace

bool sha256_raw_from_hex(const char* text, std::array<uint8_t, 32>* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text == nullptr) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    // When the high nibble is bad, the low character is never read, so a string that ends early is
    // not read past its NUL.
    const int lo = hi < 0 ? -1 : nibble(text[2 * i + 1]);
    if (lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Exactly 64 hex characters are accepted, in either case. Bytes decoded before a failure stay in
  // *out.
  return text[64] == '\0';
}

bool file_cut_compute(const std::string& path, int64_t chunk_size, int64_t piece_size,
                      const std::function<bool()>& keep_going, FileCut* out) {
  *out = FileCut{};
  out->chunkSize = chunk_size;
  out->pieceSize = piece_size;
  // The sizes are stored before the check, but a false return leaves empty lists. At least one of
  // the two sizes must be non-zero.
  if ((piece_size != 0 && piece_size < MIN_CHUNK_SIZE) || (chunk_size != 0 && chunk_size < MIN_CHUNK_SIZE) ||
      (piece_size == 0 && chunk_size == 0)) {
    return false;
  }
  auto add_piece = [out](int64_t size, const uint8_t* sha) {
    CutPart p;
    p.size = size;
    std::memcpy(p.sha.data(), sha, 32);
    out->pieces.push_back(p);
    out->fileSize += size;
  };
  // Whole-file cutting: keep_going is asked once every 256 pieces, and a false from it stops the
  // pass.
  if (chunk_size == 0) {
    std::string err;
    int64_t pieces = 0;
    const bool good = cut_file_pieces(path.c_str(), 0, piece_size,
                                      [&](int64_t, int64_t size, const uint8_t* sha, int32_t) {
                                        add_piece(size, sha);
                                        return (++pieces % 256) != 0 || keep_going();
                                      },
                                      &err);
    // A stopped or failed pass leaves *out empty, never partly filled.
    if (!good) *out = FileCut{};
    return good;
  }
  std::unique_ptr<std::FILE, FileCloser> in(fs_open(path.c_str(), "rb"));
  if (!in) return false;
  ChunkReader reader(in.get(), static_cast<size_t>(chunk_size), true);
  const uint8_t* data = nullptr;
  size_t size = 0;
  for (int got; (got = reader.next(&data, &size)) != 0;) {
    // keep_going is asked once per chunk, before the chunk is used.
    if (got < 0 || !keep_going()) {
      *out = FileCut{};
      return false;
    }
    CutPart chunk;
    chunk.size = static_cast<int64_t>(size);
    // With piece_size 0, only chunk digests are recorded, and fileSize grows by whole chunks.
    if (piece_size == 0) {
      raw_sha(data, size, &chunk.sha);
      out->chunks.push_back(chunk);
      out->fileSize += chunk.size;
      continue;
    }
    // The chunk's digest and its pieces' digests are two passes over the same bytes: on a
    // second core they cost the time of one.
    std::thread chunk_hash;
    // The guard joins the hashing thread on every way out of the block. That thread writes into
    // chunk, which lives on this stack frame.
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{chunk_hash};
    try {
      chunk_hash = std::thread([&chunk, data, size] { raw_sha(data, size, &chunk.sha); });
    } catch (const std::system_error&) {
      raw_sha(data, size, &chunk.sha);
    }
    // The pieces are hashed here while the chunk digest is computed on the other thread. The
    // callback always returns true, so every piece of the chunk is kept.
    cut_chunk_pieces(data, size, static_cast<size_t>(piece_size), [&](size_t, size_t n, const uint8_t* sha) {
      add_piece(static_cast<int64_t>(n), sha);
      return true;
    });
    // Joined before chunk is appended, so the stored digest is complete.
    if (chunk_hash.joinable()) chunk_hash.join();
    out->chunks.push_back(chunk);
  }
  return true;
}

FileCut file_cut_of_release(const SharedFileEntry& e, const ContentCuts& cuts, const PieceIndex* index) {
  FileCut cut;
  // chunkSize is 0 when the entry lists no chunks, matching how records mark whole-file cuts.
  // Pieces are filled only when an index is given.
  cut.chunkSize = e.chunkCount > 0 ? cuts.chunkSize : 0;
  cut.pieceSize = cuts.pieceSize;
  cut.fileSize = e.size;
  for (const PackageChunk& c : e.chunks) {
    CutPart p;
    p.size = c.bytes;
    sha256_raw_from_hex(c.sha256, &p.sha);
    cut.chunks.push_back(p);
  }
  if (index) {
    cut.pieces.resize(index->sizes.size());
    for (size_t i = 0; i < index->sizes.size(); ++i) {
      cut.pieces[i].size = index->sizes[i];
      cut.pieces[i].sha = index->sha[i];
    }
  }
  return cut;
}

std::string file_cut_encode(const FileCut& cut) {
  std::string s(kRecordMagic, 8);
  s.reserve(kRecordHeader + (cut.chunks.size() + cut.pieces.size()) * kPartBytes + 32);
  put_u64(&s, static_cast<uint64_t>(cut.fileSize));
  put_u32(&s, static_cast<uint64_t>(cut.chunkSize));
  put_u32(&s, static_cast<uint64_t>(cut.pieceSize));
  put_u32(&s, cut.chunks.size());
  put_u32(&s, cut.pieces.size());
  for (const auto* parts : {&cut.chunks, &cut.pieces}) {
    for (const CutPart& p : *parts) {
      put_u32(&s, static_cast<uint64_t>(p.size));
      s.append(reinterpret_cast<const char*>(p.sha.data()), 32);
    }
  }
  std::array<uint8_t, 32> digest;
  // The trailing digest covers magic, header and all parts, and file_cut_decode checks it first.
  raw_sha(s.data(), s.size(), &digest);
  s.append(reinterpret_cast<const char*>(digest.data()), 32);
  return s;
}

bool file_cut_decode(const std::string& s, FileCut* out) {
  *out = FileCut{};
  if (s.size() < kRecordHeader + 32 || std::memcmp(s.data(), kRecordMagic, 8) != 0) return false;
  std::array<uint8_t, 32> digest;
  raw_sha(s.data(), s.size() - 32, &digest);
  if (std::memcmp(digest.data(), s.data() + s.size() - 32, 32) != 0) return false;
  FileCut cut;
  cut.fileSize = static_cast<int64_t>(get_le(s, 8, 8));
  cut.chunkSize = static_cast<int64_t>(get_le(s, 16, 4));
  cut.pieceSize = static_cast<int64_t>(get_le(s, 20, 4));
  const uint64_t chunks = get_le(s, 24, 4), pieces = get_le(s, 28, 4);
  // The exact length check here keeps get_parts within the string. Chunk size 0 must go with no
  // chunks, and piece size 0 with no pieces.
  if (cut.fileSize < 1 || (cut.pieceSize == 0 && pieces != 0) || chunks + pieces == 0 || s.size() != kRecordHeader + (chunks + pieces) * kPartBytes + 32 ||
      (cut.chunkSize == 0) != (chunks == 0)) {
    return false;
  }
  size_t at = kRecordHeader;
  // max(chunkSize, 1) only gives the limit a defined value; when chunkSize is 0 there are no
  // chunks to check.
  if (!get_parts(s, &at, chunks, std::max<int64_t>(cut.chunkSize, 1), cut.fileSize, &cut.chunks) ||
      !get_parts(s, &at, pieces, cut.pieceSize, cut.fileSize, &cut.pieces)) {
    return false;
  }
  // Every chunk boundary is a piece boundary.
  if (!cut.pieces.empty()) {
    int64_t chunk_end = 0, piece_end = 0;
    size_t p = 0;
    for (const CutPart& c : cut.chunks) {
      chunk_end += c.size;
      while (p < cut.pieces.size() && piece_end < chunk_end) piece_end += cut.pieces[p++].size;
      if (piece_end != chunk_end) return false;
    }
  }
  *out = std::move(cut);
  return true;
}

bool piece_cache_load(const std::string& cache_dir, const char* sha256, int64_t chunk_size, int64_t piece_size,
                      FileCut* out) try {
  std::string path, bytes;
  if (!record_path(cache_dir, sha256, chunk_size, piece_size, &path) ||
      !fs_read_file(path.c_str(), kRecordMaxBytes, &bytes) || !file_cut_decode(bytes, out)) {
    return false;
  }
  // The path already contains the sizes, but the record's own sizes are checked as well, and a
  // mismatch counts as a miss.
  if (out->chunkSize != chunk_size || out->pieceSize != piece_size) {
    *out = FileCut{};
    return false;
  }
  return true;
} catch (const std::bad_alloc&) {
  *out = FileCut{};
  return false;
}

// Any failure, including an allocation failure, returns false.
bool piece_cache_store(const std::string& cache_dir, const char* sha256, const FileCut& cut) try {
  std::string path;
  if (!record_path(cache_dir, sha256, cut.chunkSize, cut.pieceSize, &path)) return false;
  const std::string bytes = file_cut_encode(cut);
  return fs_write_file(path.c_str(), bytes.data(), bytes.size());
} catch (const std::bad_alloc&) {
  return false;
}

void piece_cache_prune(const std::string& cache_dir, const std::vector<const char*>& keep) try {
  const std::string dir = cache_dir + kNativeSeparator + kCutsDirName;
  std::vector<FsDirEntry> names;
  // A missing or unreadable folder means there is nothing to prune.
  if (!fs_list_directory(dir.c_str(), &names)) return;
  std::vector<std::string_view> kept(keep.begin(), keep.end());
  std::sort(kept.begin(), kept.end());
  for (const FsDirEntry& n : names) {
    if (n.kind != FsKind::kFile) continue;
    // The first 64 characters of the name are the digest, so a record is removed whatever its cut
    // sizes when that digest is not kept. Directories are skipped.
    const std::string_view digest = std::string_view(n.name).substr(0, 64);
    if (!std::binary_search(kept.begin(), kept.end(), digest)) {
      fs_remove_file((dir + kNativeSeparator + n.name).c_str());
    }
  }
} catch (const std::bad_alloc&) {
}

}  // namespace kex
