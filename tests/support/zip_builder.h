// Builds zip packages for tests, including hostile ones: names with "..", absolute names,
// backslashes, drive letters, device names, directory entries (by trailing '/' or by the
// DOS directory attribute), symbolic links (by external attributes), names that differ
// only in case, many entries. After writing, a package can be damaged on purpose: a
// declared size that does not match the data, or data whose CRC-32 no longer matches.
//
// Written with libzip, the same library the installs read with.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kex::test {

// A fixed, arbitrary DOS-representable time for entries that do not choose one.
inline constexpr time_t kZipDefaultTime = 1700000000;

class ZipBuilder {
 public:
  // A regular file, deflated unless stored is true.
  ZipBuilder& file(std::string name, std::string data, time_t mtime = kZipDefaultTime, bool stored = false);
  // A directory entry: the name gets a trailing '/'.
  ZipBuilder& directory(std::string name);
  // A file entry without trailing '/' that carries the DOS directory attribute.
  ZipBuilder& dos_directory(std::string name);
  // A symbolic link (Unix file type 0xA in the external attributes) to target.
  ZipBuilder& symlink(std::string name, std::string target);
  // count small stored files named prefix + index (0-based).
  ZipBuilder& many(const std::string& prefix, size_t count);

  // Writes the package; throws std::runtime_error on failure.
  void write(const std::string& path) const;

 private:
  enum class Kind { kFile, kDirectory, kDosDirectory, kSymlink };
  struct Entry {
    std::string name;
    std::string data;
    Kind kind;
    time_t mtime;
    bool stored;
  };
  std::vector<Entry> entries_;
};

// Adds delta to the declared uncompressed size of the named entry, in the central
// directory and in the local header. Throws when the entry is not found.
void zip_patch_declared_size(const std::string& path, const std::string& name, int64_t delta);

// Flips the bits of the first data byte of the named entry (store it to get a pure CRC
// mismatch). Throws when the entry is not found or has no data.
void zip_corrupt_entry_data(const std::string& path, const std::string& name);

}  // namespace kex::test
