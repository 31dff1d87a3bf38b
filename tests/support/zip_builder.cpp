/*
 * Collects entries in a list and writes them in one libzip pass, in the order they were added. For
 * each entry it sets the time, optionally stored instead of deflated, and for links and DOS
 * directories the external attributes. The damage functions work on the written bytes instead.
 * They read the whole file, find the entry through the end-of-central-directory record and its
 * central record, and rewrite fields or data in place. Then they write the file back. Only classic
 * records are parsed, with 16-bit counts and 32-bit offsets.
 */
#include "support/zip_builder.h"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "fs/fs.h"

namespace kex::test {
namespace {

// Octal 0120777 is the Unix link file type with all permissions; write shifts it into the upper 16
// bits of the external attributes.
constexpr uint32_t kUnixSymlinkMode = 0120777;
// The DOS directory attribute bit, set in the low byte of the external attributes.
constexpr uint32_t kDosDirectoryAttribute = 0x10;

// Adds libzip's error text and discards the archive so no partial package is written.
[[noreturn]] void fail(const std::string& what, zip_t* za) {
  std::string msg = "zip builder: " + what;
  if (za) {
    msg += ": ";
    msg += zip_strerror(za);
    zip_discard(za);
  }
  throw std::runtime_error(msg);
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("zip builder: cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("zip builder: cannot write " + path);
}

// Little-endian read; the caller keeps at + 3 inside b.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void put32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offsets of the named entry's central record and local header (classic zip only).
struct Located {
  size_t central;
  size_t local;
};

// The end record is at least 22 bytes, so the search starts at size - 22 and moves back over any
// archive comment. For a 100-byte file without a comment, it checks offset 78 first.
Located locate(const std::string& b, const std::string& name) {
  if (b.size() < 22) throw std::runtime_error("zip builder: not a zip");
  size_t eocd = b.size() - 22;
  while (le32(b, eocd) != 0x06054b50) {
    if (eocd == 0) throw std::runtime_error("zip builder: no end of central directory");
    --eocd;
  }
  // Offset 10 holds the total entry count and offset 16 the start of the central directory.
  const uint16_t count = le16(b, eocd + 10);
  size_t at = le32(b, eocd + 16);
  for (uint16_t i = 0; i < count; ++i) {
    if (le32(b, at) != 0x02014b50) throw std::runtime_error("zip builder: bad central record");
    // Name, extra and comment lengths sit at offsets 28, 30 and 32, after a 46-byte fixed part;
    // offset 42 holds the local header offset.
    const uint16_t n = le16(b, at + 28);
    const uint16_t extra = le16(b, at + 30);
    const uint16_t comment = le16(b, at + 32);
    if (b.compare(at + 46, n, name) == 0 && n == name.size()) return Located{at, le32(b, at + 42)};
    at += 46u + n + extra + comment;
  }
  throw std::runtime_error("zip builder: no entry " + name);
}

}  // namespace

ZipBuilder& ZipBuilder::file(std::string name, std::string data, time_t mtime, bool stored) {
  entries_.push_back(Entry{std::move(name), std::move(data), Kind::kFile, mtime, stored});
  return *this;
}

ZipBuilder& ZipBuilder::directory(std::string name) {
  // zip_dir_add in write gives the name its trailing '/'.
  entries_.push_back(Entry{std::move(name), "", Kind::kDirectory, kZipDefaultTime, true});
  return *this;
}

ZipBuilder& ZipBuilder::dos_directory(std::string name) {
  entries_.push_back(Entry{std::move(name), "", Kind::kDosDirectory, kZipDefaultTime, true});
  return *this;
}

ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
  // The link target is kept as the entry's data.
  entries_.push_back(Entry{std::move(name), std::move(target), Kind::kSymlink, kZipDefaultTime, true});
  return *this;
}

ZipBuilder& ZipBuilder::many(const std::string& prefix, size_t count) {
  entries_.reserve(entries_.size() + count);
  for (size_t i = 0; i < count; ++i) {
    entries_.push_back(Entry{prefix + std::to_string(i), "", Kind::kFile, kZipDefaultTime, true});
  }
  return *this;
}

void ZipBuilder::write(const std::string& path) const {
  if (!fs_make_parent_dirs(path.c_str())) throw std::runtime_error("zip builder: mkdir failed for " + path);
  int code = 0;
  // ZIP_TRUNCATE replaces any existing file at path.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) throw std::runtime_error("zip builder: cannot create " + path);
  for (const Entry& e : entries_) {
    zip_int64_t index;
    if (e.kind == Kind::kDirectory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The builder outlives zip_close, so the data can be referenced in place.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      if (!src) fail("source for " + e.name, za);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A source that zip_file_add did not accept still belongs to the caller and is freed here.
      if (index < 0) {
        zip_source_free(src);
        fail("add " + e.name, za);
      }
    }
    // This check also covers a failed zip_dir_add.
    if (index < 0) fail("add " + e.name, za);
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_file_set_mtime(za, i, e.mtime, 0) != 0) fail("mtime of " + e.name, za);
    if (e.stored && zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0) fail("store " + e.name, za);
    if (e.kind == Kind::kSymlink &&
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixSymlinkMode << 16) != 0) {
      fail("link attributes of " + e.name, za);
    }
    if (e.kind == Kind::kDosDirectory &&
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, kDosDirectoryAttribute) != 0) {
      fail("directory attribute of " + e.name, za);
    }
  }
  // All data is written at zip_close; on failure the archive is still open, so fail discards it.
  if (zip_close(za) != 0) fail("close " + path, za);
}

void zip_patch_declared_size(const std::string& path, const std::string& name, int64_t delta) {
  std::string b = read_all(path);
  const Located at = locate(b, name);
  // The uncompressed size is at offset 24 in the central record and at 22 in the local header. The
  // sum wraps to 32 bits, so size 10 with delta -11 gives 0xFFFFFFFF.
  const uint32_t size = le32(b, at.central + 24);
  const auto patched = static_cast<uint32_t>(static_cast<int64_t>(size) + delta);
  put32(&b, at.central + 24, patched);
  if (le32(b, at.local) != 0x04034b50) throw std::runtime_error("zip builder: bad local header");
  put32(&b, at.local + 22, patched);
  write_all(path, b);
}

void zip_corrupt_entry_data(const std::string& path, const std::string& name) {
  std::string b = read_all(path);
  const Located at = locate(b, name);
  // Offset 20 is the compressed size; zero means there is no data byte to flip.
  if (le32(b, at.central + 20) == 0) throw std::runtime_error("zip builder: entry has no data");
  if (le32(b, at.local) != 0x04034b50) throw std::runtime_error("zip builder: bad local header");
  // Data starts after the 30-byte local header and that header's own name and extra lengths, read
  // from offsets 26 and 28 because the local extra field can differ from the central one.
  const size_t data = at.local + 30u + le16(b, at.local + 26) + le16(b, at.local + 28);
  b[data] = static_cast<char>(~b[data]);
  write_all(path, b);
}

}  // namespace kex::test
