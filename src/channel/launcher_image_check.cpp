/*
 * Checks that a downloaded launcher file has the expected size within fixed bounds and carries a
 * Windows PE header or a 64-bit little-endian x86-64 ELF header. It reads only the first 64 bytes,
 * plus four bytes at the header offset for PE. Both checks run size_ok first, so a missing file,
 * which has a negative size, fails before it is opened.
 */
#include "channel/launcher_image_check.h"

#include <cstdio>
#include <cstring>

#include "fs/fs.h"

namespace kex {
namespace {

bool size_ok(const char* path, int64_t expected_size, int64_t* size) {
  *size = fs_file_size(path);
  return *size >= 0 && *size == expected_size && *size >= LAUNCHER_IMAGE_MIN_BYTES &&
         *size <= LAUNCHER_IMAGE_MAX_BYTES;
}

bool read_at(std::FILE* f, long offset, unsigned char* out, size_t n) {
  return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

// Reads a little-endian 32-bit value: bytes 80 00 00 00 give 128.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool launcher_pe_image_ok(const char* path, int64_t expected_size) {
  int64_t size;
  if (!size_ok(path, expected_size, &size)) return false;
  ScopedFile f(fs_open(path, "rb"));
  unsigned char head[64];
  if (!f || !read_at(f.get(), 0, head, sizeof head)) return false;
  if (head[0] != 'M' || head[1] != 'Z') return false;
  uint32_t pe = le32(head + 60);
  // The offset must lie past the 64 bytes just read and leave room for all four signature bytes:
  // in a 4096-byte file, 4092 passes and 4093 does not.
  if (pe < 64 || static_cast<int64_t>(pe) + 3 >= size) return false;
  unsigned char sig[4];
  if (!read_at(f.get(), static_cast<long>(pe), sig, sizeof sig)) return false;
  return std::memcmp(sig, "PE\0\0", 4) == 0;
}

bool launcher_elf_image_ok(const char* path, int64_t expected_size) {
  int64_t size;
  if (!size_ok(path, expected_size, &size)) return false;
  ScopedFile f(fs_open(path, "rb"));
  unsigned char head[64];  // the whole 64-bit ELF header
  if (!f || !read_at(f.get(), 0, head, sizeof head)) return false;
  if (std::memcmp(head, "\x7f" "ELF", 4) != 0) return false;
  if (head[4] != 2 /* 64-bit */ || head[5] != 1 /* little endian */ || head[6] != 1 /* version */) return false;
  // Type and machine are little-endian 16-bit fields at offsets 16 and 18.
  unsigned type = head[16] | head[17] << 8;
  unsigned machine = head[18] | head[19] << 8;
  return (type == 2 /* executable */ || type == 3 /* position independent */) && machine == 62 /* x86-64 */;
}

}  // namespace kex
