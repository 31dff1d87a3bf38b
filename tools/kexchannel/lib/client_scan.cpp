#include "kexchannel/lib/client_scan.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "fs/utf8.h"

namespace kex::publisher {
namespace {

constexpr int64_t kUnixEpochInFileTime = 116444736000000000LL;  // 1970-01-01 in 100 ns ticks since 1601

std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Scan {
  const NoticeFn& notice;
  std::vector<ClientFile>* out;
  std::string* err;

  bool fail(const std::string& rel, const std::string& why) {
    *err = rel + ": " + why;
    return false;
  }

  // A name the launcher would never write: the player's own files and trees, and hidden
  // names in the root (the launcher keeps its cache and records there).
  bool left_out(const std::string& rel, bool is_dir) {
    if (path_is_replaceable(rel.c_str())) return false;
    if (notice) {
      std::string shown = is_dir ? rel + "/" : rel;
      std::string aliased;
      if (rel[0] == '.') {
        notice("left out " + shown + ": hidden names in the game root belong to the launcher");
      } else if (path_is_short_name_alias(rel.c_str(), &aliased)) {
        notice("left out " + shown + ": on Windows it can be another name of " + aliased +
               " (the launcher refuses it)");
      } else {
        notice("left out " + shown + ": the player's own files are never published");
      }
    }
    return true;
  }

  bool walk(const std::string& abs_dir, const std::string& rel_dir) {
    std::vector<FsDirEntry> entries;
    if (!fs_list_directory(abs_dir.c_str(), &entries)) return fail(rel_dir.empty() ? abs_dir : rel_dir, "cannot list the directory");
    std::sort(entries.begin(), entries.end(), [](const FsDirEntry& a, const FsDirEntry& b) { return a.name < b.name; });
    for (const FsDirEntry& e : entries) {
      std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      std::string abs = abs_dir + kNativeSeparator + e.name;
      if (!utf8_is_valid(rel.c_str())) return fail(rel, "the name is not valid UTF-8");
      // Checked before descending, so an unsafe directory name is reported as itself.
      if (!path_is_safe(rel.c_str())) return fail(rel, "unsafe name (the launcher refuses it)");
      // Left out silently, a player's launcher would stay as it is; but a client
      // directory holding the launcher is a mistake the publisher should hear about.
      if (path_is_launcher_file(rel.c_str())) {
        return fail(rel, "is one of the launcher's own files (the launcher refuses it in a package)");
      }
      if (left_out(rel, e.kind == FsKind::kDirectory)) continue;
      switch (e.kind) {
        case FsKind::kDirectory:
          if (!walk(abs, rel)) return false;
          break;
        case FsKind::kFile: {
          ClientFile f;
          int64_t time = 0;
          if (!fs_file_info(abs.c_str(), &f.size, &time)) return fail(rel, "cannot read the file");
          f.rel = rel;
          f.abs = abs;
          f.mtime = (time - kUnixEpochInFileTime) / 10000000;
          std::error_code ec;
          auto perms = std::filesystem::symlink_status(abs, ec).permissions();
          if (ec) return fail(rel, "cannot read the file's mode");
          f.mode = static_cast<uint32_t>(perms) & 07777u;
          f.shared = path_is_shared_resource(rel.c_str());
          out->push_back(std::move(f));
          break;
        }
        case FsKind::kLink:
          return fail(rel, "is a symbolic link (packages hold regular files only)");
        default:
          return fail(rel, "is not a regular file or directory");
      }
    }
    return true;
  }
};

}  // namespace

bool scan_client(const std::string& dir, const NoticeFn& notice, std::vector<ClientFile>* out, std::string* err) {
  out->clear();
  if (fs_kind(dir.c_str()) != FsKind::kDirectory) {
    *err = dir + ": not a directory";
    return false;
  }
  Scan scan{notice, out, err};
  if (!scan.walk(dir, "")) return false;
  std::sort(out->begin(), out->end(), [](const ClientFile& a, const ClientFile& b) { return a.rel < b.rel; });

  std::unordered_map<std::string, const ClientFile*> seen;
  for (const ClientFile& f : *out) {
    auto [it, fresh] = seen.emplace(lowered(f.rel), &f);
    if (!fresh) {
      *err = f.rel + ": same name as " + it->second->rel + " apart from letter case (one file on Windows)";
      return false;
    }
  }
  return true;
}

}  // namespace kex::publisher
