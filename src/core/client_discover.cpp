/*
 * Looks for the game client in the session's root and, failing that, in each direct sub-directory.
 * The sub-directory whose client has the highest version wins, and the session's root, version,
 * found flag and notice are rewritten to it.
 */
#include "core/client_discover.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "fs/fs.h"
#include "fs/path_root.h"
#include "install/client_identity.h"

namespace kex {

void client_discover(UpdateSession* s) {
  s->clientExeFound = client_file_version(s->gameRoot, s->clientExeVersion, sizeof s->clientExeVersion) ? 1 : 0;
  if (s->clientExeFound) return;

  std::vector<FsDirEntry> entries;
  if (!fs_list_directory(s->gameRoot, &entries)) return;

  std::string best_path;
  char best_version[32] = {};
  for (const FsDirEntry& e : entries) {
    // Only real directories: junctions and links are never followed.
    if (e.kind != FsKind::kDirectory) continue;
    if (e.name.size() + 1 > 511) continue;
    std::string candidate = s->gameRoot;
    if (!path_ends_with_separator(s->gameRoot)) candidate += kNativeSeparator;
    candidate += e.name;
    // This bound lets the later copy of best_path into gameRoot, terminator included, stay within
    // GAME_ROOT_MAX_BYTES.
    if (candidate.size() >= GAME_ROOT_MAX_BYTES) continue;
    char version[32] = {};
    if (!client_file_version(candidate.c_str(), version, sizeof version)) continue;
    // Equal versions keep the earlier candidate.
    if (best_path.empty() || version_compare(version, best_version) > 0) {
      best_path = candidate;
      std::memcpy(best_version, version, sizeof version);
    }
  }
  // With no client in any sub-directory, gameRoot is left as given and clientExeFound stays 0.
  if (best_path.empty()) return;

  std::memcpy(s->gameRoot, best_path.c_str(), best_path.size() + 1);
  std::memcpy(s->clientExeVersion, best_version, sizeof best_version);
  s->clientExeFound = 1;
  std::snprintf(s->locateNotice, sizeof s->locateNotice, kMsgClientLocatedInSubdir, best_path.c_str());
}

}  // namespace kex
