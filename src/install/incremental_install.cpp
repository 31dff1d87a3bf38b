#include "install/incremental_install.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fs/ascii.h"
#include "fs/block_pass.h"
#include "fs/fs.h"
#include "fs/path_joiner.h"
#include "fs/path_rules.h"
#include "fs/utf8.h"
#include "install/client_identity.h"
#include "install/full_install.h"
#include "install/install_journal.h"
#include "install/install_messages.h"
#include "install/install_package.h"
#include "install/install_transaction.h"
#include "install/leftover_removal.h"
#include "install/new_folder_moves.h"
#include "install/program_files.h"
#include "install/vacated_places.h"

namespace kex {
namespace {

constexpr char kKindPlatform[] = "platform";
constexpr char kKindShared[] = "shared";
constexpr char kKindDelete[] = "delete";

// The switch reports progress this often, counted in changed files and deletions.
constexpr int32_t kSwitchReportEvery = 25;

// The cache's readers take only what a published digest looks like.
bool is_digest(const char* s) {
  size_t n = 0;
  for (; s[n] != '\0'; ++n) {
    const char c = s[n];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return n == 64;
}

// s as a JSON string. The path rules already keep quotes, backslashes and control
// characters out of relative paths; escaping anyway keeps the document valid whatever
// a caller passes.
void append_json_string(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (c < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    } else {
      out->push_back(ch);
    }
  }
  out->push_back('"');
}

bool check_arguments(const IncrementalInstallRequest& r) {
  auto given = [](const char* s) { return s != nullptr && *s != '\0' && utf8_is_valid(s); };
  auto count_ok = [](int32_t n, const void* list, int32_t max) { return n >= 0 && n <= max && (n == 0 || list); };
  const bool package_given = !r.platform_package.parts.empty() && given(r.platform_package.path.c_str());
  return package_given && given(r.shared_stage_dir) &&
         count_ok(r.changed_count, r.changed_paths, kMaxReleaseSharedFiles) &&
         count_ok(r.deletion_count, r.deletions, kMaxReleaseSharedFiles) && r.shared_files != nullptr &&
         r.shared_file_count >= 1 && r.shared_file_count <= kMaxReleaseSharedFiles && r.version != nullptr &&
         *r.version != '\0' && std::strlen(r.version) < 32;
}

// Indexes the release's shared files by path, ASCII case ignored. False when a record is
// no shared file the install may write, carries no digest or a negative size, or repeats
// another's path: the cache written from this list must describe exactly one file per path.
bool index_release(const IncrementalInstallRequest& r, CaseInsensitivePaths* release) {
  release->reserve(static_cast<size_t>(r.shared_file_count));
  for (int32_t i = 0; i < r.shared_file_count; ++i) {
    const SharedFileRecord& rec = r.shared_files[i];
    if (rec.path == nullptr || rec.sha256 == nullptr || rec.size < 0 || !path_is_shared_resource(rec.path) ||
        !path_is_replaceable(rec.path) || !is_digest(rec.sha256) || !release->insert(rec.path, i)) {
      return false;
    }
  }
  return true;
}

// The attribute pass over the release's files looks at them in blocks of this many, on
// the calling thread and one helper.
constexpr int32_t kLookBlock = 512;

// Appends the decimal text of v.
void append_number(std::string* out, int64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out->append(digits, static_cast<size_t>(end - digits));
}

// Checks every shared file of the release on disk and writes the file state cache. Each
// file must be there at the release's size; its size and last-write time are read back
// from disk so that the next update can trust an untouched file without reading it.
// Rolls back on failure.
bool write_state_cache(InstallTransaction& tx, const IncrementalInstallRequest& r, const std::vector<bool>& switched,
                       const std::vector<JournalChange>& program) {
  const std::string& root = tx.root();
  std::string cache_path;
  if (!install_join_under(root, kFileStateCacheName, &cache_path)) return tx.roll_back(kMsgStateFilePathUnsafe);
  const auto n = static_cast<size_t>(r.shared_file_count);
  std::string text;
  text.reserve(n * 160 + 32);
  text += "{\"schema\":4,\"files\":[";
  // The sizes and times come from a pass on two threads; the document is written here, in
  // list order, as the blocks come in. Every directory on the way is checked once per
  // thread for the whole list, not once per file: a release of 100,000 files has a few
  // hundred of them. fs_file_info takes no final link.
  std::vector<int64_t> sizes(n, -1);
  std::vector<int64_t> times(n, 0);
  bool all_there = true;
  {
    BlockPass pass(r.shared_file_count, kLookBlock, [&]() -> BlockPass::Looker {
      return [&r, &sizes, &times, joiner = PathJoiner(root.c_str()), path = std::string()](
                 int32_t begin, int32_t end) mutable {
        for (int32_t i = begin; i < end; ++i) {
          int64_t size = -1;
          int64_t mtime = 0;
          if (joiner.join(r.shared_files[i].path, &path) && fs_file_info(path.c_str(), &size, &mtime)) {
            sizes[static_cast<size_t>(i)] = size;
            times[static_cast<size_t>(i)] = mtime;
          }
        }
      };
    });
    for (int32_t i = 0; i < r.shared_file_count; ++i) {
      if (i % kLookBlock == 0) pass.wait_for(i);
      const SharedFileRecord& rec = r.shared_files[i];
      const int64_t size = sizes[static_cast<size_t>(i)];
      if (size < 0 || size != rec.size) {
        all_there = false;
        break;
      }
      // A file the update found correct and left alone is vouched for only as it was
      // then: one written since (same size, other time) is read again by the next update
      // instead of being trusted with the release's digest.
      const int64_t mtime =
          rec.checked && !switched[static_cast<size_t>(i)] ? rec.checked_mtime : times[static_cast<size_t>(i)];
      if (i > 0) text += ',';
      text += "{\"path\":";
      append_json_string(&text, rec.path);
      text += ",\"size\":";
      append_number(&text, size);
      text += ",\"mtime\":\"";
      append_number(&text, mtime);
      text += "\",\"sha256\":\"";
      text += rec.sha256;
      text += "\"}";
    }
  }
  if (!all_there) return tx.roll_back(kMsgVerifyInstalledFailed);
  text += "],\"";
  text += kStateCacheProgramMember;
  text += "\":[";
  for (size_t i = 0; i < program.size(); ++i) {
    if (i > 0) text += ',';
    append_json_string(&text, program[i].path);
  }
  text += "]}";
  if (!fs_write_file(cache_path.c_str(), text.data(), text.size())) return tx.roll_back(kMsgStateCacheWriteFailed);
  return true;
}

// One file the switch deletes: a shared file the release dropped, a program file the
// platform package no longer ships, or the old spelling of a file the release now spells
// otherwise (letter case alone).
struct Deletion {
  std::string rel;
  int64_t size = 0;
  bool respelled = false;
};

// Whether the old spelling of a renamed file is a file of its own. Where the file system
// ignores case it is the very file the release writes under its new spelling: the switch
// replaces it there, and deleting it too would delete the new file.
bool old_spelling_is_separate(const std::string& root, const char* old_rel, const char* new_rel) {
  std::string old_path, new_path;
  return install_join_under(root, old_rel, &old_path) && install_join_under(root, new_rel, &new_path) &&
         !fs_same_file(old_path.c_str(), new_path.c_str());
}

// The requested deletions of files that are still there. A file of the release is never
// deleted (the check after the switch would miss it and undo the whole install), unless
// the request names its old spelling.
bool plan_shared_deletions(const IncrementalInstallRequest& r, const std::string& root,
                           const CaseInsensitivePaths& release, std::vector<Deletion>* out, const ErrorBuffer& err) {
  std::string root_path;
  for (int32_t i = 0; i < r.deletion_count; ++i) {
    const char* rel = r.deletions[i];
    if (rel == nullptr || !path_is_shared_resource(rel) || !path_is_replaceable(rel) ||
        !install_join_under(root, rel, &root_path)) {
      return err.fail(kMsgBadDeletion);
    }
    const int64_t size = fs_file_size(root_path.c_str());
    if (size < 0) continue;
    const int32_t at = release.find(rel);
    bool respelled = false;
    if (at >= 0) {
      if (std::strcmp(r.shared_files[at].path, rel) == 0) return err.fail(kMsgDeletionConflict);
      if (!old_spelling_is_separate(root, rel, r.shared_files[at].path)) continue;
      respelled = true;
    }
    out->push_back(Deletion{rel, size, respelled});
  }
  return true;
}

// The program files the last incremental install put there that the new platform package
// (platform: its entries, found by name in names) no longer ships and that are still there.
void plan_program_deletions(const std::string& root, const std::string& cache_path,
                            const std::vector<JournalChange>& platform, const CaseInsensitivePaths& names,
                            std::vector<Deletion>* out) {
  std::unordered_set<std::string> planned;
  std::string root_path;
  for (const std::string& rel : program_files_remembered(cache_path)) {
    const int32_t at = names.find(rel);
    bool respelled = false;
    if (at >= 0) {
      const std::string& now = platform[static_cast<size_t>(at)].path;
      if (now == rel || !old_spelling_is_separate(root, rel.c_str(), now.c_str())) continue;
      respelled = true;
    }
    if (!install_join_under(root, rel.c_str(), &root_path)) continue;
    const int64_t size = fs_file_size(root_path.c_str());
    if (size < 0 || !planned.insert(rel).second) continue;
    out->push_back(Deletion{rel, size, respelled});
  }
}

bool run_install(const IncrementalInstallRequest& r, const ErrorBuffer& err) {
  if (!check_arguments(r)) return err.fail(kMsgInstallPathUnsafe);
  CaseInsensitivePaths release;
  if (!index_release(r, &release)) return err.fail(kMsgInstallPathUnsafe);

  InstallTransaction tx(err);
  if (!tx.prepare_names(r.game_root)) return false;
  if (!tx.begin()) return false;
  if (tx.recovered_interrupted_install()) return err.fail(kMsgInterruptedInstallRestored);
  const std::string& root = tx.root();
  const std::string stage_dir(r.shared_stage_dir);

  ZipArchive archive = install_package_open(r.platform_package, err);
  if (!archive) return false;
  const int64_t entry_count = install_package_entry_count(archive.get());
  if (entry_count < 1 || entry_count > kMaxEntriesPerPackage) return err.fail(kMsgPackageEntryCount);
  const auto platform_count = static_cast<int32_t>(entry_count);

  // Deletions are known first: the places they free may be taken by new files (a file
  // that becomes a folder, or a folder that becomes a file).
  std::vector<Deletion> deletions;
  if (!plan_shared_deletions(r, root, release, &deletions, err)) return false;

  // Every name the switch writes or deletes, whatever its source.
  CaseInsensitivePaths names;
  names.reserve(static_cast<size_t>(platform_count) + static_cast<size_t>(r.changed_count) +
                static_cast<size_t>(r.deletion_count) + 16);
  std::vector<JournalChange> changes;
  changes.reserve(static_cast<size_t>(platform_count) + static_cast<size_t>(r.changed_count) + 1);
  uint64_t space_needed = kInstallSpaceReserve;
  std::string root_path;

  // Platform entries, validated from the central directory alone.
  bool has_client = false;
  PackageEntryFacts entry;
  for (int32_t i = 0; i < platform_count; ++i) {
    if (!install_package_entry(archive.get(), static_cast<uint64_t>(i), &entry)) return err.fail(kMsgBadPackageEntry);
    const char* name = entry.name.c_str();
    if (!entry.plain_file || !path_is_replaceable(name) || path_is_shared_resource(name) || !names.insert(name, i)) {
      return err.fail(kMsgBadPackageEntry);
    }
    if (!install_join_under(root, name, &root_path)) return err.fail(kMsgBadPackageEntry);
    if (ascii_iequals(name, kClientExeName)) has_client = true;
    const int64_t current = fs_file_size(root_path.c_str());
    space_needed = saturating_add(space_needed, entry.size);
    space_needed = saturating_add(space_needed, current > 0 ? static_cast<uint64_t>(current) : 0);
    changes.push_back(JournalChange{name, kKindPlatform, false, 0});
  }
  if (!has_client) return err.fail(kMsgNoClientExe);

  std::string cache_path;
  if (!install_join_under(root, kFileStateCacheName, &cache_path)) return err.fail(kMsgStateFilePathUnsafe);
  const size_t shared_deletions = deletions.size();
  plan_program_deletions(root, cache_path, changes, names, &deletions);
  CaseInsensitivePaths leaving;
  leaving.reserve(deletions.size());
  for (const Deletion& d : deletions) leaving.insert(d.rel);
  for (int32_t i = 0; i < platform_count; ++i) {
    if (!tx.check_target(changes[static_cast<size_t>(i)].path.c_str(), kMsgBadPackageEntry, leaving)) return false;
  }

  // Changed shared files: each is a file of the release, spelled as the release spells it
  // (the cache is written by the release's spelling), and waits complete in the staging
  // directory. The new content is moved in, so only the backup of the old file needs room.
  std::vector<bool> switched(static_cast<size_t>(r.shared_file_count), false);
  std::string staged;
  for (int32_t i = 0; i < r.changed_count; ++i) {
    const char* rel = r.changed_paths[i];
    if (rel == nullptr || !path_is_shared_resource(rel) || !path_is_replaceable(rel)) {
      return err.fail(kMsgBadChangedShared);
    }
    if (!tx.check_target(rel, kMsgBadChangedShared, leaving)) return false;
    const int32_t at = release.find(rel);
    if (at < 0 || std::strcmp(r.shared_files[at].path, rel) != 0 || !install_join_under(root, rel, &root_path) ||
        !install_join_under(stage_dir, rel, &staged) || fs_file_size(staged.c_str()) != r.shared_files[at].size ||
        !names.insert(rel)) {
      return err.fail(kMsgBadChangedShared);
    }
    switched[static_cast<size_t>(at)] = true;
    const int64_t current = fs_file_size(root_path.c_str());
    space_needed = saturating_add(space_needed, current > 0 ? static_cast<uint64_t>(current) : 0);
    changes.push_back(JournalChange{rel, kKindShared, false, 0});
  }

  // The journal lists the deletions before the files that take their places, so that a
  // rollback (last change first) clears a new file out of the way before it puts back the
  // old one that stood there.
  std::vector<JournalChange> ordered;
  ordered.reserve(deletions.size() + changes.size() + 1);
  std::unordered_set<std::string> respellings;
  for (size_t i = 0; i < deletions.size(); ++i) {
    const Deletion& d = deletions[i];
    // An old spelling shares its name with the file the release writes, ignoring case.
    const bool unique = d.respelled ? respellings.insert(d.rel).second : names.insert(d.rel);
    if (!unique && i < shared_deletions) return err.fail(kMsgDeletionConflict);
    if (!unique) continue;
    space_needed = saturating_add(space_needed, static_cast<uint64_t>(d.size));
    ordered.push_back(JournalChange{d.rel, kKindDelete, false, 0});
  }
  const auto deletion_changes = static_cast<int32_t>(ordered.size());
  const int32_t program_deletions = deletion_changes - static_cast<int32_t>(shared_deletions);
  ordered.insert(ordered.end(), changes.begin(), changes.end());

  std::string config_path;
  if (!tx.check_target(kNetConfigFileName, kMsgConfigPathUnsafe)) return false;
  if (!install_join_under(root, kNetConfigFileName, &config_path)) return err.fail(kMsgConfigPathUnsafe);
  const bool first_install_config = fs_file_size(config_path.c_str()) < 0;
  if (first_install_config) ordered.push_back(JournalChange{kNetConfigFileName, kKindPlatform, false, 0});
  // A folder in the cache's place would only show after the switch.
  if (!tx.check_target(kFileStateCacheName, kMsgStateFilePathUnsafe)) return false;

  uint64_t free_bytes = 0;
  if (!fs_free_space(root.c_str(), &free_bytes) || free_bytes < space_needed) return err.fail(kMsgNoDiskSpace);

  if (!tx.make_stage_dirs()) return false;
  const int32_t total = platform_count + r.changed_count + r.deletion_count + program_deletions;
  ParentDirs staging_dirs(tx.stage_dir(), true);
  for (int32_t i = 0; i < platform_count; ++i) {
    const auto index = static_cast<uint64_t>(i);
    if (!install_package_entry(archive.get(), index, &entry) || !tx.stage_path(entry.name.c_str(), &staged) ||
        !staging_dirs.ensure(staged) || !install_package_extract(archive.get(), index, entry, staged)) {
      return err.fail(kMsgStagingWriteFailed);
    }
    if (r.progress) r.progress(i + 1, total, entry.name.c_str(), r.progress_context);
  }
  if (first_install_config) {
    if (fs_file_size(config_path.c_str()) < 0) {
      if (!tx.stage_first_install_config(r.net_config)) return false;
    } else {
      // The player created the file while the package was staged: theirs stays.
      ordered.pop_back();
    }
  }
  // Files under a folder the game directory does not have arrive with that folder.
  NewFolderMoves folders(tx, stage_dir, kKindShared);
  if (!folders.gather(&ordered, static_cast<size_t>(deletion_changes), &staging_dirs)) {
    return err.fail(kMsgStagingWriteFailed);
  }

  if (!tx.back_up_and_journal(&ordered, kKindPlatform, InstallRecords::kStateCacheAndResult)) return false;
  try {
    if (!tx.check_before_switch()) return false;
    // The deleted files are in the backup folder already. What is left is to clear the
    // folders they emptied, so that a new file can take a folder's name.
    for (int32_t i = 0; i < deletion_changes; ++i) {
      const JournalChange& c = ordered[static_cast<size_t>(i)];
      if (!install_join_under(root, c.path.c_str(), &root_path)) return tx.roll_back(kMsgSwitchPathUnsafe);
      if (!fs_remove_file(root_path.c_str())) return tx.roll_back(kMsgDeleteFailed);
      remove_emptied_folders(root, root_path);
    }
    int32_t done = platform_count;
    auto count = [&](const std::string& path) {
      ++done;
      if (r.progress && (done % kSwitchReportEvery == 0 || done == total)) {
        r.progress(done, total, path.c_str(), r.progress_context);
      }
    };
    std::string from;
    for (size_t i = static_cast<size_t>(deletion_changes); i < ordered.size(); ++i) {
      const JournalChange& c = ordered[i];
      if (c.path.empty() || c.kind.empty() || !install_join_under(root, c.path.c_str(), &root_path)) {
        return tx.roll_back(kMsgSwitchPathUnsafe);
      }
      if (c.kind == kJournalFolderKind) {
        const std::vector<std::string>& shared = folders.shared_files_in(c.path);
        if (!tx.stage_path(c.path.c_str(), &from) || !tx.move_folder_into_place(from, root_path)) {
          return tx.roll_back(shared.empty() ? kMsgPlatformSwitchFailed : kMsgSharedSwitchFailed);
        }
        for (const std::string& file : shared) count(file);
        continue;
      }
      // A folder the deletions left without files stands where a file goes.
      if (fs_kind(root_path.c_str()) == FsKind::kDirectory) remove_folder_without_files(root_path);
      if (c.kind == kKindShared) {
        if (!install_join_under(stage_dir, c.path.c_str(), &from) || !tx.move_into_place(from, root_path)) {
          return tx.roll_back(kMsgSharedSwitchFailed);
        }
        count(c.path);
      } else if (!tx.stage_path(c.path.c_str(), &from) || !tx.move_into_place(from, root_path)) {
        return tx.roll_back(kMsgPlatformSwitchFailed);
      }
      // program files are counted while they are staged
    }
    for (int32_t i = 0; i < deletion_changes; ++i) count(ordered[static_cast<size_t>(i)].path);
    const std::vector<JournalChange> program(changes.begin(), changes.begin() + platform_count);
    if (!write_state_cache(tx, r, switched, program)) return false;
    if (!tx.finish(r.version, r.revision)) return false;
    folders.committed();
    if (r.put_aside_stage_dir) leftovers_put_aside(root, stage_dir);
    return true;
  } catch (const std::bad_alloc&) {
    // The switch may have begun: put the old client back.
    return tx.roll_back(kMsgOutOfMemory);
  }
}

}  // namespace

bool install_incremental(const IncrementalInstallRequest& request, char* err, size_t err_size) {
  const ErrorBuffer error{err, err_size};
  try {
    return run_install(request, error);
  } catch (const std::bad_alloc&) {
    // Before the journal exists nothing in the game directory has changed.
    return error.fail(kMsgOutOfMemory);
  }
}

}  // namespace kex

namespace kex {

bool install_recover_pending(const char* game_root, char* err, size_t err_size) {
  const ErrorBuffer error{err, err_size};
  try {
    InstallTransaction tx(error);
    return tx.prepare_names(game_root) && tx.begin();
  } catch (const std::bad_alloc&) {
    return error.fail(kMsgOutOfMemory);
  }
}

}  // namespace kex
