#include "install/install_package.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "fs/fs.h"
#include "install/chunked_zip_source.h"
#include "install/install_messages.h"

namespace kex {
namespace {

struct ZipEntryTraits {
  using value_type = zip_file_t*;
  static value_type invalid() { return nullptr; }
  static void close(value_type f) { zip_fclose(f); }
};
using ZipEntryStream = ScopedGeneric<ZipEntryTraits>;

// Names are taken as stored: the path rules decide about their bytes, exactly as for
// every other relative path from outside.
constexpr zip_flags_t kNameFlags = ZIP_FL_ENC_RAW;

constexpr uint32_t kDosDirectoryAttribute = 0x10;
constexpr uint32_t kFileTypeMask = 0xF0000000u;
constexpr uint32_t kSymbolicLinkType = 0xA0000000u;

// The file name shown in messages: after the last '\', else after the last '/'.
const char* package_file_name(const char* path) {
  if (const char* p = std::strrchr(path, '\\')) return p + 1;
  if (const char* p = std::strrchr(path, '/')) return p + 1;
  return path;
}

// Stamps the staged file with the entry's modification time. A file system that keeps no
// such time costs nothing but the stamp.
void stamp_time(const std::string& path, time_t mtime) {
  using namespace std::chrono;
  std::error_code ec;
  const std::filesystem::path p(std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  const auto when = file_clock::from_sys(system_clock::from_time_t(mtime));
  std::filesystem::last_write_time(p, when, ec);
}

void cannot_open(const char* path, zip_error_t* error, const ErrorBuffer& err) {
  const std::string reason = zip_error_strerror(error);
  const char* name = package_file_name(path);
  std::string full(std::strlen(kMsgCannotOpenPackageFormat) + std::strlen(name) + reason.size(), '\0');
  full.resize(static_cast<size_t>(
      std::snprintf(full.data(), full.size() + 1, kMsgCannotOpenPackageFormat, name, reason.c_str())));
  // The message is composed in 256 bytes, cut at a whole character.
  char message[256];
  ErrorBuffer{message, sizeof message}.fail(full.c_str());
  err.fail(message);
}

}  // namespace

ZipArchive install_package_open(const char* path, const ErrorBuffer& err) {
  int code = 0;
  ZipArchive archive(zip_open(path, ZIP_RDONLY, &code));
  if (archive) return archive;
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  cannot_open(path, &error, err);
  zip_error_fini(&error);
  return ZipArchive();
}

ZipArchive install_package_open(const PartedFile& package, const ErrorBuffer& err) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = chunked_zip_source_create(package, &error);
  ZipArchive archive(source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
  if (!archive) {
    if (source != nullptr) zip_source_free(source);
    cannot_open(package.path.c_str(), &error, err);
  }
  zip_error_fini(&error);
  return archive;
}

int64_t install_package_entry_count(zip_t* archive) { return zip_get_num_entries(archive, 0); }

bool install_package_entry(zip_t* archive, uint64_t index, PackageEntryFacts* out) {
  zip_stat_t st;
  zip_stat_init(&st);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_stat_index(archive, index, kNameFlags, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
      !(st.valid & ZIP_STAT_SIZE) || st.name == nullptr ||
      zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return false;
  }
  out->name = st.name;
  out->size = st.size;
  const bool is_directory = (!out->name.empty() && out->name.back() == '/') || (attributes & kDosDirectoryAttribute);
  const bool is_link = (attributes & kFileTypeMask) == kSymbolicLinkType;
  out->plain_file = !is_directory && !is_link;
  out->has_time = (st.valid & ZIP_STAT_MTIME) != 0;
  out->mtime = out->has_time ? st.mtime : 0;
  return true;
}

bool install_package_extract(zip_t* archive, uint64_t index, const PackageEntryFacts& facts,
                             const std::string& dest) {
  std::vector<char> buf(256 * 1024);
  return install_package_extract(archive, index, facts, dest, &buf);
}

bool install_package_extract(zip_t* archive, uint64_t index, const PackageEntryFacts& facts,
                             const std::string& dest, std::vector<char>* buffer) {
  std::vector<char>& buf = *buffer;
  {
    ZipEntryStream entry(zip_fopen_index(archive, index, 0));
    if (!entry) return false;
    ScopedFile out(fs_open(dest.c_str(), "wb"));
    if (!out) return false;
    // The data arrives in large pieces already: no second buffer, and no look at the new
    // file to size one.
    std::setvbuf(out.get(), nullptr, _IONBF, 0);
    uint64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
      if (n < 0) return false;
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      if (written > facts.size) return false;
      if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) return false;
    }
    // The install's volume sync comes after every file is staged: writing each one out
    // now, while the next ones are extracted, leaves that sync little to do.
    fs_start_flush(out.get(), 0, static_cast<int64_t>(written));
    // Every byte was counted on its way out and the close reported no write error.
    if (std::fclose(out.release()) != 0) return false;
    if (written != facts.size) return false;
  }
  if (facts.has_time) stamp_time(dest, facts.mtime);
  return true;
}

}  // namespace kex
