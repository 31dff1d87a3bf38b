// libFuzzer target for the settings document, "KexLauncher.settings.json": a file beside
// the launcher that operators and players edit by hand.
//
// The first byte gives the length (modulo 48) of a game folder taken from the bytes after
// it; the rest is the document. The target reads the options and the game folder, stores
// the folder the way the launcher does when the player picks one, and reads again.
// Besides memory safety (and leaks) it checks that storing the folder keeps its promises
// whatever the document held: the folder reads back exactly as stored, and every other
// option reads as it did before. A document that grows past the size limit by the
// rewrite is not judged.
//
// Run: see tests/fuzz/CMakeLists.txt; seeds in tests/fuzz/settings_seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "fs/fs.h"
#include "fuzz_work_dir.h"

namespace {

bool same(const kex::LauncherSettings& a, const kex::LauncherSettings& b) {
  return a.primaryBaseUrl == b.primaryBaseUrl && a.fallbackBaseUrl == b.fallbackBaseUrl && a.caFile == b.caFile &&
         a.gameRunner == b.gameRunner && a.gameServerHost == b.gameServerHost && a.authBaseUrl == b.authBaseUrl &&
         a.channelKeys == b.channelKeys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = std::min<size_t>(data[0] % 48, size - 1);
  std::string folder(reinterpret_cast<const char*>(data + 1), n);
  folder.erase(std::remove(folder.begin(), folder.end(), '\0'), folder.end());  // a C string
  const std::string_view doc(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);

  const std::string path = kex::test::fuzz_work_dir().sub(kex::SETTINGS_FILE_NAME);
  kex::test::write_text(path, doc);

  kex::LauncherSettings before;
  kex::settings_read_options_at(path.c_str(), &before);
  char root[4096];
  kex::settings_read_game_root_at(path.c_str(), root, sizeof root);

  kex::settings_write_game_root_at(path.c_str(), folder.c_str());
  if (kex::fs_file_size(path.c_str()) > kex::SETTINGS_MAX_BYTES) return 0;

  if (!kex::settings_read_game_root_at(path.c_str(), root, sizeof root) || folder != root) std::abort();
  kex::LauncherSettings after;
  if (!kex::settings_read_options_at(path.c_str(), &after) || !same(before, after)) std::abort();
  return 0;
}
