#include "install/full_install.h"

#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/path_fold_set.h"
#include "fs/path_rules.h"
#include "fs/scoped_generic.h"
#include "fs/utf8.h"
#include "install/client_identity.h"
#include "install/install_journal.h"
#include "install/install_messages.h"

namespace kex {
namespace {

struct ZipArchiveTraits {
  using value_type = zip_t*;
  static value_type invalid() { return nullptr; }
  static void close(value_type z) { zip_discard(z); }
};
using ZipArchive = ScopedGeneric<ZipArchiveTraits>;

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

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The file name shown in messages: after the last '\', else after the last '/'.
const char* package_file_name(const char* path) {
  if (const char* p = std::strrchr(path, '\\')) return p + 1;
  if (const char* p = std::strrchr(path, '/')) return p + 1;
  return path;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool join(const std::string& root, const char* rel, std::string* out) {
  char buf[PATH_MAX_BYTES];
  if (!path_join_under(root.c_str(), rel, buf, sizeof buf)) return false;
  out->assign(buf);
  return true;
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

// Creates the parent directories of the files an install writes, each directory once:
// thousands of files share a few folders, and asking the file system for the whole chain
// of every file again costs a stat and a failing mkdir per level.
class ParentDirs {
 public:
  bool ensure(const std::string& file) {
    size_t cut = file.size();
    while (cut > 0 && !fs_is_separator(file[cut - 1])) --cut;
    if (cut == 0) return fs_make_parent_dirs(file.c_str());
    std::string dir = file.substr(0, cut - 1);
    if (made_.count(dir) != 0) return true;
    if (!fs_make_parent_dirs(file.c_str())) return false;
    made_.insert(std::move(dir));
    return true;
  }

 private:
  std::unordered_set<std::string> made_;
};

// Streams one entry to dest. The entry is read to its end so that the reader checks the
// CRC-32, and never past its declared size plus one byte, so a lying size cannot fill
// the disk beyond what the space check allowed.
bool extract_entry(zip_t* archive, zip_uint64_t index, uint64_t declared_size, const std::string& dest) {
  ZipEntryStream entry(zip_fopen_index(archive, index, 0));
  if (!entry) return false;
  ScopedFile out(fs_open(dest.c_str(), "wb"));
  if (!out) return false;
  std::vector<char> buf(256 * 1024);
  uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    if (written > declared_size) return false;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) return false;
  }
  if (std::fclose(out.release()) != 0) return false;
  return written == declared_size;
}

struct PlannedEntry {
  size_t package;
  zip_uint64_t index;
};

bool run_install(const char* game_root, const char* const* package_paths, int package_count,
                 const char* version, const char* revision, const NetConfig& net_config,
                 InstallProgressFn progress, void* progress_context, const ErrorBuffer& err) {
  if (package_paths == nullptr || package_count < kMinPackages || package_count > kMaxPackages ||
      version == nullptr || *version == '\0' || std::strlen(version) >= 32) {
    return err.fail(kMsgInstallPathUnsafe);
  }
  InstallTransaction tx(err);
  if (!tx.prepare_names(game_root)) return false;
  for (int i = 0; i < package_count; ++i) {
    if (package_paths[i] == nullptr || *package_paths[i] == '\0' || !utf8_is_valid(package_paths[i])) {
      return err.fail(kMsgInstallPathUnsafe);
    }
  }
  if (!tx.begin()) return false;
  const std::string& root = tx.root();

  // Open every package first; the readers stay open until the install ends.
  std::vector<ZipArchive> archives;
  archives.reserve(static_cast<size_t>(package_count));
  std::vector<zip_int64_t> counts;
  int64_t entries_in_all = 0;
  for (int i = 0; i < package_count; ++i) {
    int code = 0;
    ZipArchive archive(zip_open(package_paths[i], ZIP_RDONLY, &code));
    if (!archive) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      const std::string reason = zip_error_strerror(&error);
      zip_error_fini(&error);
      const char* name = package_file_name(package_paths[i]);
      std::string full(std::strlen(kMsgCannotOpenPackageFormat) + std::strlen(name) + reason.size(), '\0');
      full.resize(static_cast<size_t>(
          std::snprintf(full.data(), full.size() + 1, kMsgCannotOpenPackageFormat, name, reason.c_str())));
      // The message is composed in 256 bytes, cut at a whole character.
      char message[256];
      ErrorBuffer{message, sizeof message}.fail(full.c_str());
      return err.fail(message);
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 1 || count > kMaxEntriesPerPackage || entries_in_all + count > kMaxEntriesInAll) {
      return err.fail(kMsgPackageEntryCount);
    }
    entries_in_all += count;
    counts.push_back(count);
    archives.push_back(std::move(archive));
  }

  // Validate and plan from the central directories alone.
  std::vector<JournalChange> changes;
  std::vector<PlannedEntry> planned;
  changes.reserve(static_cast<size_t>(entries_in_all) + 1);
  planned.reserve(static_cast<size_t>(entries_in_all));
  // Names switched so far, ASCII case ignored: changes[k].path is the name of index k.
  PathFoldSet seen(static_cast<size_t>(entries_in_all));
  auto seen_name = [&changes](int32_t k) -> const std::string& { return changes[static_cast<size_t>(k)].path; };
  bool has_client = false;
  uint64_t space_needed = kInstallSpaceReserve;
  const size_t platform = static_cast<size_t>(package_count) - 1;
  for (size_t p = 0; p < archives.size(); ++p) {
    for (zip_int64_t i = 0; i < counts[p]; ++i) {
      zip_t* archive = archives[p].get();
      const auto index = static_cast<zip_uint64_t>(i);
      zip_stat_t st;
      zip_stat_init(&st);
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      if (zip_stat_index(archive, index, kNameFlags, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
          !(st.valid & ZIP_STAT_SIZE) || st.name == nullptr ||
          zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
        return err.fail(kMsgBadPackageEntry);
      }
      const char* name = st.name;
      const size_t name_len = std::strlen(name);
      const bool is_directory = (name_len > 0 && name[name_len - 1] == '/') || (attributes & kDosDirectoryAttribute);
      const bool is_link = (attributes & kFileTypeMask) == kSymbolicLinkType;
      if (is_directory || is_link || !path_is_replaceable(name) ||
          path_is_shared_resource(name) != (p != platform) ||
          !seen.insert(name, static_cast<int32_t>(changes.size()), seen_name)) {
        return err.fail(kMsgBadPackageEntry);
      }
      // What the game directory holds at the entry's place is checked now, while
      // nothing is written: the switch could not put the file there.
      std::string root_path;
      if (!tx.check_target(name, kMsgBadPackageEntry)) return false;
      if (!join(root, name, &root_path)) return err.fail(kMsgBadPackageEntry);
      if (p == platform && ascii_lowered(name) == ascii_lowered(kClientExeName)) has_client = true;
      const int64_t current = fs_file_size(root_path.c_str());
      space_needed = saturating_add(space_needed, st.size);
      space_needed = saturating_add(space_needed, current > 0 ? static_cast<uint64_t>(current) : 0);
      changes.push_back(JournalChange{name, "", false, 0});
      planned.push_back(PlannedEntry{p, index});
    }
  }
  if (!has_client) return err.fail(kMsgNoClientExe);

  std::string config_path;
  if (!tx.check_target(kNetConfigFileName, kMsgConfigPathUnsafe)) return false;
  if (!join(root, kNetConfigFileName, &config_path)) return err.fail(kMsgConfigPathUnsafe);
  const bool first_install_config = fs_file_size(config_path.c_str()) < 0;
  if (first_install_config) changes.push_back(JournalChange{kNetConfigFileName, "", false, 0});

  uint64_t free_bytes = 0;
  if (!fs_free_space(root.c_str(), &free_bytes) || free_bytes < space_needed) return err.fail(kMsgNoDiskSpace);

  if (!tx.make_stage_dirs()) return false;
  const auto total = static_cast<int32_t>(entries_in_all);
  int32_t done = 0;
  ParentDirs staging_dirs;
  for (const PlannedEntry& e : planned) {
    zip_t* archive = archives[e.package].get();
    zip_stat_t st;
    zip_stat_init(&st);
    std::string staged;
    if (zip_stat_index(archive, e.index, kNameFlags, &st) != 0 || !tx.stage_path(st.name, &staged) ||
        !staging_dirs.ensure(staged) || !extract_entry(archive, e.index, st.size, staged) ||
        fs_file_size(staged.c_str()) != static_cast<int64_t>(st.size)) {
      return err.fail(kMsgStagingWriteFailed);
    }
    if (st.valid & ZIP_STAT_MTIME) stamp_time(staged, st.mtime);
    ++done;
    if (progress) progress(done, total, st.name, progress_context);
  }
  if (first_install_config) {
    if (fs_file_size(config_path.c_str()) < 0) {
      if (!tx.stage_first_install_config(net_config)) return false;
    } else {
      // The player created the file while the packages were staged: theirs stays.
      changes.pop_back();
    }
  }

  if (!tx.back_up_and_journal(&changes, "")) return false;
  try {
    if (!tx.check_before_switch()) return false;
    ParentDirs game_dirs;
    for (const JournalChange& c : changes) {
      std::string root_path;
      std::string staged;
      if (!join(root, c.path.c_str(), &root_path) || !tx.stage_path(c.path.c_str(), &staged) ||
          !game_dirs.ensure(root_path) || !fs_rename_file(staged.c_str(), root_path.c_str())) {
        return tx.roll_back(kMsgSwitchFailed);
      }
    }
    return tx.finish(version, revision);
  } catch (const std::bad_alloc&) {
    // The switch may have begun: put the old client back.
    return tx.roll_back(kMsgOutOfMemory);
  }
}

}  // namespace

bool install_full_package(const char* game_root, const char* const* package_paths, int package_count,
                          const char* version, const char* revision, const NetConfig& net_config,
                          InstallProgressFn progress, void* progress_context, char* err, size_t err_size) {
  const ErrorBuffer error{err, err_size};
  try {
    return run_install(game_root, package_paths, package_count, version, revision, net_config, progress,
                       progress_context, error);
  } catch (const std::bad_alloc&) {
    // Before the journal exists nothing in the game directory has changed.
    return error.fail(kMsgOutOfMemory);
  }
}

}  // namespace kex
