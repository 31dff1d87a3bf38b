/*
 * Reads the zip format's end records and central directory from bytes in memory, and extracts a
 * single entry from byte spans of files. zip_find_directory scans a tail of the package backwards
 * for the end record, follows a 64-bit locator when one stands before it, and asks for earlier
 * bytes when the record it needs lies before the tail. Its ZipDirectoryPlace then drives
 * zip_parse_directory, which fills ZipDirEntry values and derives each entry's record_end from the
 * sorted record starts. zip_extract_record streams one record through SpanReader, inflating when
 * needed, checks the size and CRC-32 against the entry, and stamps the time from zip_dos_time.
 */
#include "install/zip_directory.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "fs/fs.h"
#include "fs/scoped_generic.h"

namespace kex {
namespace {

// Record signatures of the zip format, compared against little-endian 32-bit values read by u32.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// Fixed lengths in bytes of each record before its variable parts (name, extra field, comment).
constexpr size_t kEndBytes = 22;
constexpr size_t kLocatorBytes = 20;
constexpr size_t kEnd64Bytes = 56;
constexpr size_t kCentralBytes = 46;
constexpr size_t kLocalBytes = 30;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// The low byte of the external attributes carries DOS flags; the top four bits carry the Unix file
// type when a Unix tool wrote the entry.
constexpr uint32_t kDosDirectoryAttribute = 0x10;
constexpr uint32_t kFileTypeMask = 0xF0000000u;
constexpr uint32_t kSymbolicLinkType = 0xA0000000u;

// Little-endian reads through unsigned char, so bytes above 0x7F are not sign-extended; callers
// check that 2, 4 or 8 bytes are in bounds.
uint16_t u16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
uint32_t u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}
uint64_t u64(const char* p) { return static_cast<uint64_t>(u32(p)) | (static_cast<uint64_t>(u32(p + 4)) << 32); }

// Reads the spans one after another.
class SpanReader {
 public:
  // Holds at most one file open at a time, opened at the first read of a span, so a record may be
  // split over files or over ranges of one file.
  explicit SpanReader(const std::vector<ByteSpan>& spans) : spans_(spans) {}

  // Up to n bytes into out; 0 at the end, -1 on a read error.
  int64_t read(char* out, size_t n) {
    // Also steps over spans of length 0, which never open a file.
    while (index_ < spans_.size() && used_ == spans_[index_].length) {
      file_.reset();
      ++index_;
      used_ = 0;
    }
    if (index_ == spans_.size()) return 0;
    const ByteSpan& s = spans_[index_];
    if (!file_) {
      file_.reset(fs_open(s.path.c_str(), "rb"));
      // A span whose file cannot be opened or positioned is a read error, not the end.
      if (!file_ || !fs_seek(file_.get(), static_cast<int64_t>(s.offset))) return -1;
    }
    // A read never crosses into the next span: with n = 100 and 7 bytes left in the span, it
    // returns 7.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, s.length - used_));
    const size_t got = std::fread(out, 1, want, file_.get());
    // The span claims these bytes, so a short read, even at the end of the file, is an error.
    if (got != want) return -1;
    used_ += got;
    return static_cast<int64_t>(got);
  }

  // Exactly n bytes, else false.
  bool read_exactly(char* out, size_t n) {
    while (n > 0) {
      const int64_t got = read(out, n);
      // Both the end of the spans (0) and an error (-1) fail here.
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  // Borrowed: the spans must outlive the reader.
  const std::vector<ByteSpan>& spans_;
  size_t index_ = 0;
  uint64_t used_ = 0;
  ScopedFile file_;
};

// Best effort; a failure is swallowed by ec and the extraction still counts as done.
void stamp_time(const std::string& path, time_t mtime) {
  using namespace std::chrono;
  std::error_code ec;
  const std::filesystem::path p(std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  std::filesystem::last_write_time(p, file_clock::from_sys(system_clock::from_time_t(mtime)), ec);
}

}  // namespace

ZipEndResult zip_find_directory(std::string_view tail, uint64_t tail_offset, uint64_t zip_size,
                                ZipDirectoryPlace* place, uint64_t* need_from) {
  // The tail must reach exactly to the end of the zip, and fewer than 22 bytes cannot hold an end
  // record.
  if (tail.size() < kEndBytes || tail_offset + tail.size() != zip_size) return ZipEndResult::kBad;
  // The last end record whose comment reaches exactly to the end of the zip.
  for (size_t at = tail.size() - kEndBytes + 1; at-- > 0;) {
    const char* p = tail.data() + at;
    // The comment length at offset 20 must end the record exactly at the tail's end: in a
    // 1000-byte tail with a 300-byte comment, the record starts at 678.
    if (u32(p) != kEndSignature || at + kEndBytes + u16(p + 20) != tail.size()) continue;
    // Directory offset at 16, size at 12, total entries at 10.
    ZipDirectoryPlace found{u32(p + 16), u32(p + 12), u16(p + 10)};
    const uint64_t end_at = tail_offset + at;
    uint64_t limit = end_at;
    if (at < kLocatorBytes && tail_offset > 0 && end_at >= kLocatorBytes) {
      // A locator may stand just before the record, outside the tail.
      *need_from = end_at - kLocatorBytes;
      return ZipEndResult::kNeedMore;
    }
    // The locator's 64-bit field at offset 8 gives where the 64-bit end record starts.
    if (at >= kLocatorBytes && u32(p - kLocatorBytes) == kEnd64LocatorSignature) {
      const uint64_t record = u64(p - kLocatorBytes + 8);
      // The 64-bit record must end at or before the locator.
      if (record + kEnd64Bytes > end_at - kLocatorBytes) return ZipEndResult::kBad;
      // The record lies before the tail, so the caller must fetch from the record's start.
      if (record < tail_offset) {
        *need_from = record;
        return ZipEndResult::kNeedMore;
      }
      const char* r = tail.data() + (record - tail_offset);
      if (u32(r) != kEnd64Signature) return ZipEndResult::kBad;
      // In the 64-bit record, total entries sit at 32, size at 40, offset at 48.
      found.entries = u64(r + 32);
      found.size = u64(r + 40);
      found.offset = u64(r + 48);
      // The directory must then end before the 64-bit record rather than before the end record.
      limit = record;
    }
    // The size is compared against limit - offset, so offset + size cannot overflow.
    if (found.offset > limit || found.size > limit - found.offset) return ZipEndResult::kBad;
    *place = found;
    return ZipEndResult::kFound;
  }
  return ZipEndResult::kBad;
}

bool zip_parse_directory(std::string_view directory, const ZipDirectoryPlace& place,
                         std::vector<ZipDirEntry>* out) {
  // On false, out may still hold the entries parsed before the failure.
  out->clear();
  if (directory.size() != place.size) return false;
  size_t at = 0;
  while (at < directory.size()) {
    if (directory.size() - at < kCentralBytes) return false;
    const char* p = directory.data() + at;
    if (u32(p) != kCentralSignature) return false;
    const size_t name_len = u16(p + 28), extra_len = u16(p + 30), comment_len = u16(p + 32);
    // Name, extra field and comment must all fit in what is left of the directory.
    if (directory.size() - at - kCentralBytes < name_len + extra_len + comment_len) return false;
    ZipDirEntry e;
    e.flags = u16(p + 8);
    e.method = u16(p + 10);
    e.dos_time = u16(p + 12);
    e.dos_date = u16(p + 14);
    e.crc = u32(p + 16);
    e.compressed = u32(p + 20);
    e.size = u32(p + 24);
    e.local_offset = u32(p + 42);
    // External attributes, at offset 38.
    const uint32_t attributes = u32(p + 38);
    e.name.assign(p + kCentralBytes, name_len);
    // The 64-bit values stand in the extra field, in this order, for the fields that are
    // all ones.
    const char* extra = p + kCentralBytes + name_len;
    for (size_t x = 0; x + 4 <= extra_len;) {
      const uint16_t id = u16(extra + x), len = u16(extra + x + 2);
      if (x + 4 + len > extra_len) return false;
      if (id == kZip64Extra) {
        const char* v = extra + x + 4;
        size_t left = len;
        for (uint64_t* field : {&e.size, &e.compressed, &e.local_offset}) {
          // Only all-ones fields take a value, in order: if only local_offset is all ones, the
          // first 8 bytes of the field are the offset.
          if (*field != 0xFFFFFFFFu) continue;
          if (left < 8) return false;
          *field = u64(v);
          v += 8;
          left -= 8;
        }
      }
      x += 4 + static_cast<size_t>(len);
    }
    // A trailing '/' or the DOS directory bit marks a directory.
    const bool directory_entry = (!e.name.empty() && e.name.back() == '/') || (attributes & kDosDirectoryAttribute);
    e.plain_file = !directory_entry && (attributes & kFileTypeMask) != kSymbolicLinkType;
    // Keeps every local_offset below place.offset, which the lookup below relies on.
    if (e.local_offset >= place.offset) return false;
    out->push_back(std::move(e));
    at += kCentralBytes + name_len + extra_len + comment_len;
  }
  if (out->size() != place.entries) return false;
  // Each record runs to the next one that starts after it, the last to the directory.
  std::vector<uint64_t> starts;
  starts.reserve(out->size() + 1);
  for (const ZipDirEntry& e : *out) starts.push_back(e.local_offset);
  starts.push_back(place.offset);
  // place.offset is the largest start, so upper_bound always finds a value; equal local_offsets
  // are passed over to the next greater start.
  std::sort(starts.begin(), starts.end());
  for (ZipDirEntry& e : *out) {
    e.record_end = *std::upper_bound(starts.begin(), starts.end(), e.local_offset);
    // The span must hold at least the fixed header and the compressed data: a local_offset of 100,
    // a next start at 200 and 80 compressed bytes need 110 bytes, so this fails.
    if (e.record_end - e.local_offset < kLocalBytes + e.compressed) return false;
  }
  return true;
}

time_t zip_dos_time(uint16_t dos_date, uint16_t dos_time) {
  std::tm tm{};
  tm.tm_isdst = -1;
  // The DOS date keeps years since 1980 in bits 9-15, the month in bits 5-8 and the day in bits
  // 0-4; the time keeps the hour in bits 11-15, the minute in bits 5-10 and seconds/2 in bits 0-4.
  tm.tm_year = ((dos_date >> 9) & 127) + 1980 - 1900;
  tm.tm_mon = ((dos_date >> 5) & 15) - 1;
  tm.tm_mday = dos_date & 31;
  tm.tm_hour = (dos_time >> 11) & 31;
  tm.tm_min = (dos_time >> 5) & 63;
  // Equals (dos_time & 31) * 2.
  tm.tm_sec = (dos_time << 1) & 62;
  // tm_isdst = -1 lets mktime choose daylight saving for the local time zone.
  return std::mktime(&tm);
}

bool zip_extract_record(const ZipDirEntry& entry, const std::vector<ByteSpan>& spans, const std::string& dest) {
  // Encrypted entries and methods other than stored or deflated are refused before dest is
  // touched.
  if ((entry.flags & kFlagEncrypted) || (entry.method != kMethodStored && entry.method != kMethodDeflated)) {
    return false;
  }
  SpanReader in(spans);
  char header[kLocalBytes];
  if (!in.read_exactly(header, sizeof header) || u32(header) != kLocalSignature) return false;
  // The local name and extra field may differ from the directory's; they are only skipped.
  std::vector<char> skip(static_cast<size_t>(u16(header + 26)) + u16(header + 28));
  if (!skip.empty() && !in.read_exactly(skip.data(), skip.size())) return false;

  ScopedFile out(fs_open(dest.c_str(), "wb"));
  if (!out) return false;
  std::vector<char> buf(256 * 1024), inflated;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t read_total = 0, written = 0;
  // The count is checked before writing, so output beyond the directory's size fails without being
  // written.
  auto put = [&](const char* data, size_t n) {
    written += n;
    if (written > entry.size) return false;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), n);
    return std::fwrite(data, 1, n, out.get()) == n;
  };

  z_stream z{};
  const bool deflated = entry.method == kMethodDeflated;
  if (deflated) {
    // Negative window bits select raw deflate, with no zlib header, as zip stores it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    inflated.resize(256 * 1024);
  }
  // Releases the inflater on every return path once it was set up.
  struct InflateEnd {
    z_stream* z;
    bool on;
    ~InflateEnd() {
      if (on) inflateEnd(z);
    }
  } end{&z, deflated};
  // A stored entry has no stream end to wait for.
  bool stream_end = !deflated;
  while (read_total < entry.compressed) {
    // Reads exactly the compressed length in chunks of up to 256 KiB; bytes up to record_end
    // beyond it are never read.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), entry.compressed - read_total));
    if (!in.read_exactly(buf.data(), want)) return false;
    read_total += want;
    if (!deflated) {
      if (!put(buf.data(), want)) return false;
      continue;
    }
    z.next_in = reinterpret_cast<Bytef*>(buf.data());
    z.avail_in = static_cast<uInt>(want);
    // Bytes after the end of the deflate stream are left unread.
    while (z.avail_in > 0 && !stream_end) {
      z.next_out = reinterpret_cast<Bytef*>(inflated.data());
      z.avail_out = static_cast<uInt>(inflated.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return false;
      if (!put(inflated.data(), inflated.size() - z.avail_out)) return false;
      if (rc == Z_STREAM_END) stream_end = true;
    }
  }
  if (deflated && !stream_end) {
    // Output held back by the inflater once every input byte went in.
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(inflated.data());
      z.avail_out = static_cast<uInt>(inflated.size());
      const int rc = inflate(&z, Z_FINISH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
      if (!put(inflated.data(), inflated.size() - z.avail_out)) return false;
      if (rc == Z_STREAM_END) break;
      if (z.avail_out != 0) return false;
    }
  }
  // Closing is checked so that buffered write errors count; release() keeps ScopedFile from
  // closing it again.
  if (std::fclose(out.release()) != 0) return false;
  if (written != entry.size || static_cast<uint32_t>(crc) != entry.crc) return false;
  // Stamped only once size and CRC-32 both matched.
  stamp_time(dest, zip_dos_time(entry.dos_date, entry.dos_time));
  return true;
}

}  // namespace kex
