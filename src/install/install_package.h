// Reading the zip packages both installs take apart: opening one with the message players
// see, the facts of one entry from the central directory, and streaming an entry into the
// staging area.
//
// Validation reads only the central directory, so a bad package costs no disk writes;
// nothing is extracted before every entry has passed. A zip_t serves one thread at a time:
// threads that extract side by side each open the package themselves.
#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "fs/parted_file.h"
#include "fs/scoped_generic.h"
#include "install/install_journal.h"

namespace kex {

struct ZipArchiveTraits {
  using value_type = zip_t*;
  static value_type invalid() { return nullptr; }
  static void close(value_type z) { zip_discard(z); }
};
using ZipArchive = ScopedGeneric<ZipArchiveTraits>;

// Opens the package at path for reading. On failure writes "无法打开安装包 <file name>
// (<reason>)" into err, composed in 256 bytes, and returns an empty archive.
ZipArchive install_package_open(const char* path, const ErrorBuffer& err);
// The same for a package kept in parts (chunked_zip_source.h), read where they lie; the
// message names the package by its own path. Every call makes a reader of its own.
ZipArchive install_package_open(const PartedFile& package, const ErrorBuffer& err);

// The number of entries of an open package; -1 when it cannot be told.
int64_t install_package_entry_count(zip_t* archive);

// One entry as the central directory describes it.
struct PackageEntryFacts {
  std::string name;        // as stored; the path rules judge its bytes
  uint64_t size = 0;       // uncompressed
  bool plain_file = false; // false for a directory entry (trailing '/' or the DOS
                           // directory attribute) and for a symbolic link
  bool has_time = false;
  time_t mtime = 0;
};

// Reads the facts of entry index; false when the statistics cannot be read.
bool install_package_entry(zip_t* archive, uint64_t index, PackageEntryFacts* out);

// Streams entry index into dest (its folder must exist), checks its CRC-32 and that its
// size is facts.size, and stamps the entry's time on the file. The entry is never read
// past its declared size plus one byte, so a lying size cannot fill the disk beyond what
// the space check allowed. False on any failure; dest may then hold part of the entry.
bool install_package_extract(zip_t* archive, uint64_t index, const PackageEntryFacts& facts,
                             const std::string& dest);
// The same with the caller's copy buffer (not empty), so that a thread staging thousands
// of small entries allocates it once.
bool install_package_extract(zip_t* archive, uint64_t index, const PackageEntryFacts& facts,
                             const std::string& dest, std::vector<char>* buffer);

}  // namespace kex
