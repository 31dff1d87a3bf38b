#include "core/update_session.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/client_discover.h"
#include "core/platform_paths.h"
#include "fs/fs.h"
#include "fs/path_root.h"

#ifndef KEX_PRIMARY_BASE_URL
#define KEX_PRIMARY_BASE_URL "https://updates.example.invalid"
#endif
#ifndef KEX_FALLBACK_BASE_URL
#define KEX_FALLBACK_BASE_URL "https://mirror.example.invalid"
#endif

namespace kex {
namespace {

std::string& default_primary() {
  static std::string url = KEX_PRIMARY_BASE_URL;
  return url;
}
std::string& default_fallback() {
  static std::string url = KEX_FALLBACK_BASE_URL;
  return url;
}

void copy_url(char (&dst)[256], const std::string& url) {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  std::snprintf(dst, sizeof dst, "%s", u.c_str());
}

}  // namespace

void session_set_default_base_urls(const char* primary, const char* fallback) {
  if (primary && *primary) default_primary() = primary;
  if (fallback && *fallback) default_fallback() = fallback;
}

void session_init(UpdateSession* s, const char* dir) {
  *s = UpdateSession{};
  s->baseUrlCount = 2;
  copy_url(s->baseUrls[0], default_primary());
  copy_url(s->baseUrls[1], default_fallback());
  if (dir && *dir) {
    session_set_game_root(s, dir);
    return;
  }
  std::string cwd;
  if (current_directory(&cwd)) session_set_game_root(s, cwd.c_str());
}

void session_set_game_root(UpdateSession* s, const char* dir) {
  std::string full;
  if (!full_path_name(dir, &full)) return;
  // The game directory is resolved once, here: links above it (a linked home directory, a
  // library on another disk) are the player's business, and from now on only links
  // inside it are refused. It also makes the running-game check compare the paths the
  // system reports for running programs. Where the existing part cannot be resolved the
  // plain form stays, and the install reports what is wrong with it.
  std::string real;
  if (fs_real_path(full.c_str(), &real)) full = std::move(real);
  // Trailing separators go, but a root keeps its own: "/", and "D:\" on Windows.
  path_trim_trailing_separators(&full);
  if (full.size() >= sizeof s->gameRoot) return;
  std::memcpy(s->gameRoot, full.c_str(), full.size() + 1);

  s->locateNotice[0] = '\0';
  s->clientExeVersion[0] = '\0';
  s->channel.checkCompleted = 0;
  s->clientUpdateAvailable = 0;
  s->downloadEstimate = 0;
  s->installedVersion[0] = '\0';
  s->installedRevision[0] = '\0';
  client_discover(s);
}

}  // namespace kex
