/*
 * Builds a zip of given files with libzip and chooses, per file, between deflating and storing.
 * worth_deflating compresses the first 64 KiB at zlib's fastest level and deflates only when that
 * shrinks below nine tenths. zip_write_package adds each file with a fixed time, mode and Unix
 * attributes, and nothing reaches disk until zip_close.
 */
#include "kexchannel/lib/zip_package.h"

#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "fs/fs.h"

namespace kex::publisher {
namespace {

constexpr size_t kSampleBytes = 64 * 1024;
constexpr int kSampleLevel = 1;  // only a verdict is needed, so the fastest level
constexpr int kDeflateLevel = 6;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Deflating what is already compressed (most game data) costs time and gains nothing, so
// the start of each file decides: deflate only when it shrinks by a tenth.
bool worth_deflating(const ClientFile& f, bool* deflate, std::string* err) {
  *deflate = false;
  // An empty file has nothing to sample and is stored.
  if (f.size == 0) return true;
  std::unique_ptr<std::FILE, FileCloser> in(fs_open(f.abs.c_str(), "rb"));
  if (!in) {
    *err = f.rel + ": cannot open the file";
    return false;
  }
  std::vector<unsigned char> sample(kSampleBytes);
  size_t got = std::fread(sample.data(), 1, sample.size(), in.get());
  if (got == 0) {
    *err = f.rel + ": cannot read the file";
    return false;
  }
  uLongf packed_size = compressBound(static_cast<uLong>(got));
  std::vector<unsigned char> packed(packed_size);
  if (compress2(packed.data(), &packed_size, sample.data(), static_cast<uLong>(got), kSampleLevel) != Z_OK) {
    *err = f.rel + ": cannot compress the file";
    return false;
  }
  *deflate = packed_size * 10 < got * 9;
  return true;
}

}  // namespace

bool zip_write_package(const std::string& zip_path, const std::vector<ClientFile>& files, ZipEntries entries,
                       std::string* err) {
  // Removes any old package first, so nothing of it survives into the new one.
  fs_remove_file(zip_path.c_str());
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    *err = zip_path + ": cannot create the package (" + zip_error_strerror(&e) + ")";
    zip_error_fini(&e);
    return false;
  }
  for (const ClientFile& f : files) {
    bool deflate = false;
    // Under kStored worth_deflating is never called, so deflate stays false and every entry is
    // stored.
    if (entries == ZipEntries::kDeflateWhereItPays && !worth_deflating(f, &deflate, err)) return false;
    zip_source_t* src = zip_source_file(z.get(), f.abs.c_str(), 0, -1);
    if (!src) {
      *err = f.rel + ": cannot add to the package (" + zip_strerror(z.get()) + ")";
      return false;
    }
    zip_int64_t idx = zip_file_add(z.get(), f.rel.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      *err = f.rel + ": cannot add to the package (" + zip_strerror(z.get()) + ")";
      return false;
    }
    zip_uint64_t i = static_cast<zip_uint64_t>(idx);
    // 0100000 is the octal regular-file type bit, and Unix keeps type and mode in the high 16
    // bits; mode 0755 gives (0100755) << 16.
    const zip_uint32_t attributes = (0100000u | f.mode) << 16;  // regular file with its permissions
    if (zip_file_set_mtime(z.get(), i, static_cast<time_t>(f.mtime), 0) != 0 ||
        zip_file_set_external_attributes(z.get(), i, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
        zip_set_file_compression(z.get(), i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 deflate ? kDeflateLevel : 0) != 0) {
      *err = f.rel + ": cannot describe the package entry (" + zip_strerror(z.get()) + ")";
      return false;
    }
  }
  // zip_close writes the archive and frees the handle on success, so release keeps the deleter
  // from discarding a freed handle; on failure the handle is still ours and the deleter discards
  // it.
  if (zip_close(z.get()) != 0) {
    *err = zip_path + ": cannot write the package (" + zip_strerror(z.get()) + ")";
    return false;
  }
  z.release();
  return true;
}

}  // namespace kex::publisher
