// Reads the file version of a Windows program image without asking the operating system.
//
// The launcher has to know the version of "Client.exe" on every platform, including Linux
// where the game runs under a runner, so the version resource is parsed here from the
// bytes of the image instead of through the Windows version API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kex {

// Random access to the bytes of an image, so that a program of any size is parsed from
// the few dozen bytes the version needs instead of being loaded whole.
class PeImageSource {
 public:
  virtual ~PeImageSource() = default;
  // Length of the image in bytes.
  virtual uint64_t size() const = 0;
  // Copies len bytes starting at off into out. False when they cannot all be read; the
  // parser has already checked that they lie inside size().
  virtual bool read(uint64_t off, void* out, size_t len) = 0;
};

// Finds the fixed version block (the binary value of the VS_VERSION_INFO resource) of the
// PE32 or PE32+ image held in data[0, size) and returns its file version, most significant
// part first: out[0] and out[1] are the high and low 16 bits of dwFileVersionMS, out[2] and
// out[3] those of dwFileVersionLS. The product version of the same block is never used.
//
// The resource is located the way the Windows loader would present it: the resource data
// directory, mapped through the section table; in the resource tree the RT_VERSION type,
// its first name entry, that entry's first language. The fixed block must hold at least
// 52 bytes and carry the signature 0xFEEF04BD.
//
// The input is untrusted: every offset and length is checked against the image, and the
// tree walk has a fixed depth, so no input makes the function read outside
// data[0, size) or loop for long. Any malformed, truncated or unexpected image gives
// false. out is written only on success.
//
// Pure function of its input; reentrant.
bool pe_read_fixed_file_version(const uint8_t* data, size_t size, uint16_t out[4]);

// The same on an image read through source: only the headers, the section table, the
// resource tree entries on the way and the fixed block are read. A read that fails (an
// I/O error, a file cut short meanwhile) gives false.
bool pe_read_fixed_file_version(PeImageSource* source, uint16_t out[4]);

// The same on the regular file at path, read with seeks (fs_open, fs_seek): a program of
// several GiB costs a few small reads. False when the file cannot be opened or read, or
// is empty. Reentrant.
bool pe_read_file_fixed_file_version(const char* path, uint16_t out[4]);

}  // namespace kex
