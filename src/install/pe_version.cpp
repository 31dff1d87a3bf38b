#include "install/pe_version.h"

#include <cstdio>
#include <cstring>

#include "fs/fs.h"

namespace kex {
namespace {

// Layout constants of the PE format (little-endian throughout).
constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kDosLfanewOffset = 0x3C;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kDataDirectorySize = 8;
constexpr uint32_t kResourceDirectoryIndex = 2;

constexpr uint32_t kResDirHeaderSize = 16;
constexpr uint32_t kResEntrySize = 8;
constexpr uint32_t kResDataEntrySize = 16;
constexpr uint32_t kResHighBit = 0x80000000u;
constexpr uint32_t kRtVersion = 16;

constexpr uint32_t kFixedInfoMinSize = 52;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BDu;

// "VS_VERSION_INFO" with its terminator, as the UTF-16 key of the root version block.
constexpr char kVersionKey[] = "VS_VERSION_INFO";
constexpr uint32_t kVersionKeyUnits = sizeof kVersionKey;  // 16, terminator included

// A bounded window on an untrusted image. Offsets and lengths are 64-bit so that sums of
// 32-bit fields taken from the file cannot wrap; every accessor checks before it reads.
class Bytes {
 public:
  Bytes(PeImageSource* source, uint64_t base, uint64_t size) : source_(source), base_(base), size_(size) {}

  uint64_t size() const { return size_; }

  bool contains(uint64_t off, uint64_t len) const {
    return off <= size_ && len <= size_ - off;
  }

  bool u16(uint64_t off, uint16_t* v) const {
    uint8_t p[2];
    if (!contains(off, 2) || !source_->read(base_ + off, p, sizeof p)) return false;
    *v = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return true;
  }

  bool u32(uint64_t off, uint32_t* v) const {
    uint8_t p[4];
    if (!contains(off, 4) || !source_->read(base_ + off, p, sizeof p)) return false;
    *v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return true;
  }

  // The window [off, off + len); callers check contains() first.
  Bytes sub(uint64_t off, uint64_t len) const { return Bytes(source_, base_ + off, len); }

 private:
  PeImageSource* source_;
  uint64_t base_;
  uint64_t size_;
};

class MemorySource : public PeImageSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t off, void* out, size_t len) override {
    if (off > size_ || len > size_ - off) return false;
    std::memcpy(out, data_ + off, len);
    return true;
  }

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// Reads a file through one block of it held in memory: the parser asks for 2 and 4
// bytes at a time, mostly close to each other (a directory's entries, a header's fields),
// and a seek and a read per field would cost a system call each.
class FileSource : public PeImageSource {
 public:
  FileSource(std::FILE* file, uint64_t size) : file_(file), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t off, void* out, size_t len) override {
    if (off > size_ || len > size_ - off) return false;
    if (len > sizeof block_) return read_at(off, out, len);
    if (!cached_ || off < block_off_ || off - block_off_ + len > block_len_) {
      cached_ = false;
      uint64_t start = off - off % sizeof block_;
      if (off + len > start + sizeof block_) start = off;  // a field across a block boundary
      const uint64_t left = size_ - start;
      block_len_ = static_cast<size_t>(left < sizeof block_ ? left : sizeof block_);
      if (!read_at(start, block_, block_len_)) return false;
      block_off_ = start;
      cached_ = true;
    }
    std::memcpy(out, block_ + (off - block_off_), len);
    return true;
  }

 private:
  bool read_at(uint64_t off, void* out, size_t len) {
    return fs_seek(file_, static_cast<int64_t>(off)) && std::fread(out, 1, len, file_) == len;
  }

  std::FILE* file_;
  uint64_t size_;
  uint8_t block_[4096];
  uint64_t block_off_ = 0;
  size_t block_len_ = 0;
  bool cached_ = false;
};

struct SectionTable {
  uint64_t offset = 0;  // of the first section header in the image
  uint32_t count = 0;
};

// Maps rva to a file offset through the section table. The rva must fall inside the raw
// data of a section (the first such section wins, as with the loader), and that section's
// raw data must lie wholly inside the file: a section table that claims bytes the file
// does not have describes a damaged image, even when the bytes we need happen to exist.
// On success *avail is the number of raw bytes from the mapped offset to the section end.
bool map_rva(const Bytes& image, const SectionTable& sections, uint32_t rva, uint64_t* offset,
             uint64_t* avail) {
  for (uint32_t i = 0; i < sections.count; ++i) {
    const uint64_t h = sections.offset + uint64_t{i} * kSectionHeaderSize;
    uint32_t va = 0, raw_size = 0, raw_ptr = 0;
    if (!image.u32(h + 12, &va) || !image.u32(h + 16, &raw_size) || !image.u32(h + 20, &raw_ptr)) {
      return false;
    }
    if (rva < va || uint64_t{rva} - va >= raw_size) continue;
    if (!image.contains(raw_ptr, raw_size)) return false;
    const uint64_t delta = uint64_t{rva} - va;
    *offset = uint64_t{raw_ptr} + delta;
    *avail = uint64_t{raw_size} - delta;
    return true;
  }
  return false;
}

// Reads entry `index` of the resource directory at dir_off in the resource tree.
bool read_res_entry(const Bytes& tree, uint64_t dir_off, uint32_t index, uint32_t* name,
                    uint32_t* target) {
  const uint64_t e = dir_off + kResDirHeaderSize + uint64_t{index} * kResEntrySize;
  return tree.u32(e, name) && tree.u32(e + 4, target);
}

// Number of entries (named ones first, then numbered ones) of the directory at dir_off.
bool read_res_count(const Bytes& tree, uint64_t dir_off, uint32_t* count) {
  uint16_t named = 0, ids = 0;
  if (!tree.u16(dir_off + 12, &named) || !tree.u16(dir_off + 14, &ids)) return false;
  *count = uint32_t{named} + ids;
  return true;
}

// Locates the data of the version resource: RT_VERSION, then its first name, then that
// name's first language. The tree has exactly these three levels, so the walk is three
// fixed steps and a loop of at most 131070 entries at the top: a directory that points
// back at itself or at an ancestor cannot make it run away. Offsets inside the tree are
// relative to its root; the data entry itself holds an RVA.
bool find_version_data(const Bytes& tree, uint32_t* data_rva, uint32_t* data_size) {
  uint32_t count = 0;
  if (!read_res_count(tree, 0, &count)) return false;
  uint32_t type_target = 0;
  bool found = false;
  for (uint32_t i = 0; i < count && !found; ++i) {
    uint32_t name = 0;
    if (!read_res_entry(tree, 0, i, &name, &type_target)) return false;
    found = name == kRtVersion;  // a named entry has the high bit set and never matches
  }
  if (!found || !(type_target & kResHighBit)) return false;

  const uint64_t name_dir = type_target & ~kResHighBit;
  uint32_t name = 0, name_target = 0;
  if (!read_res_count(tree, name_dir, &count) || count == 0) return false;
  if (!read_res_entry(tree, name_dir, 0, &name, &name_target)) return false;
  if (!(name_target & kResHighBit)) return false;

  const uint64_t lang_dir = name_target & ~kResHighBit;
  uint32_t lang = 0, lang_target = 0;
  if (!read_res_count(tree, lang_dir, &count) || count == 0) return false;
  if (!read_res_entry(tree, lang_dir, 0, &lang, &lang_target)) return false;
  if (lang_target & kResHighBit) return false;  // a leaf must be a data entry

  const uint64_t data_entry = lang_target;
  if (!tree.contains(data_entry, kResDataEntrySize)) return false;
  return tree.u32(data_entry, data_rva) && tree.u32(data_entry + 4, data_size);
}

// Reads the file version from the root VS_VERSIONINFO block: wLength, wValueLength, wType,
// the UTF-16 key, padding to a 32-bit boundary, then the VS_FIXEDFILEINFO value. wType is
// not checked: the root value is binary whatever a resource compiler wrote there.
bool read_fixed_info(const Bytes& block_data, uint16_t out[4]) {
  uint16_t length = 0, value_length = 0;
  if (!block_data.u16(0, &length) || !block_data.u16(2, &value_length)) return false;
  if (length > block_data.size()) return false;
  const Bytes block = block_data.sub(0, length);

  constexpr uint64_t key_off = 6;
  for (uint32_t i = 0; i < kVersionKeyUnits; ++i) {
    uint16_t unit = 0;
    if (!block.u16(key_off + 2 * uint64_t{i}, &unit)) return false;
    if (unit != static_cast<uint8_t>(kVersionKey[i])) return false;
  }
  const uint64_t value_off = (key_off + 2 * uint64_t{kVersionKeyUnits} + 3) & ~uint64_t{3};

  if (value_length < kFixedInfoMinSize || !block.contains(value_off, value_length)) return false;
  uint32_t signature = 0, version_ms = 0, version_ls = 0;
  if (!block.u32(value_off, &signature) || signature != kFixedInfoSignature) return false;
  // dwStrucVersion sits at +4; the file version follows, the product version after it.
  if (!block.u32(value_off + 8, &version_ms) || !block.u32(value_off + 12, &version_ls)) {
    return false;
  }
  out[0] = static_cast<uint16_t>(version_ms >> 16);
  out[1] = static_cast<uint16_t>(version_ms & 0xFFFF);
  out[2] = static_cast<uint16_t>(version_ls >> 16);
  out[3] = static_cast<uint16_t>(version_ls & 0xFFFF);
  return true;
}

}  // namespace

bool pe_read_fixed_file_version(const uint8_t* data, size_t size, uint16_t out[4]) {
  if (!data || !out) return false;
  MemorySource source(data, size);
  return pe_read_fixed_file_version(&source, out);
}

bool pe_read_file_fixed_file_version(const char* path, uint16_t out[4]) {
  if (!path || !out) return false;
  const int64_t size = fs_file_size(path);
  if (size <= 0) return false;
  ScopedFile file(fs_open(path, "rb"));
  if (!file) return false;
  FileSource source(file.get(), static_cast<uint64_t>(size));
  return pe_read_fixed_file_version(&source, out);
}

bool pe_read_fixed_file_version(PeImageSource* source, uint16_t out[4]) {
  if (!source || !out) return false;
  const Bytes image(source, 0, source->size());

  // DOS header: "MZ" and the offset of the PE header.
  uint16_t mz = 0;
  uint32_t lfanew = 0;
  if (!image.contains(0, kDosHeaderSize) || !image.u16(0, &mz) || mz != 0x5A4D) return false;
  if (!image.u32(kDosLfanewOffset, &lfanew)) return false;

  // "PE\0\0" and the COFF header.
  const uint64_t pe = lfanew;
  uint32_t signature = 0;
  if (!image.u32(pe, &signature) || signature != 0x00004550u) return false;
  const uint64_t coff = pe + 4;
  if (!image.contains(coff, kCoffHeaderSize)) return false;
  uint16_t section_count = 0, optional_size = 0;
  if (!image.u16(coff + 2, &section_count) || !image.u16(coff + 16, &optional_size)) return false;

  // Optional header: where its data directories start depends on PE32 or PE32+.
  const uint64_t opt = coff + kCoffHeaderSize;
  if (!image.contains(opt, optional_size)) return false;
  uint16_t magic = 0;
  if (!image.u16(opt, &magic)) return false;
  uint64_t rva_count_off = 0, dirs_off = 0;
  if (magic == kMagicPe32) {
    rva_count_off = 92;
    dirs_off = 96;
  } else if (magic == kMagicPe32Plus) {
    rva_count_off = 108;
    dirs_off = 112;
  } else {
    return false;
  }
  const uint64_t res_dir_off = dirs_off + uint64_t{kResourceDirectoryIndex} * kDataDirectorySize;
  if (optional_size < res_dir_off + kDataDirectorySize) return false;
  uint32_t rva_count = 0, res_rva = 0, res_size = 0;
  if (!image.u32(opt + rva_count_off, &rva_count) || rva_count <= kResourceDirectoryIndex) {
    return false;
  }
  if (!image.u32(opt + res_dir_off, &res_rva) || !image.u32(opt + res_dir_off + 4, &res_size)) {
    return false;
  }
  if (res_rva == 0 || res_size == 0) return false;

  SectionTable sections;
  sections.offset = opt + optional_size;
  sections.count = section_count;
  if (!image.contains(sections.offset, uint64_t{section_count} * kSectionHeaderSize)) return false;

  // The resource tree may use the rest of its section; the directory size recorded by
  // linkers is not always exact, and the bounds of the section are what protect us.
  uint64_t tree_off = 0, tree_avail = 0;
  if (!map_rva(image, sections, res_rva, &tree_off, &tree_avail)) return false;
  uint32_t data_rva = 0, data_size = 0;
  if (!find_version_data(image.sub(tree_off, tree_avail), &data_rva, &data_size)) return false;

  uint64_t data_off = 0, data_avail = 0;
  if (!map_rva(image, sections, data_rva, &data_off, &data_avail)) return false;
  if (data_size > data_avail) return false;
  return read_fixed_info(image.sub(data_off, data_size), out);
}

}  // namespace kex
