// libFuzzer target for journal recovery: the journal is a file in the game directory that
// anything may have damaged or written, and recovery deletes and overwrites files on its
// word.
//
// The first byte n (modulo 8) makes the n-th file operation of the recovery fail, as if
// the system had refused it (0: none fails); the rest is written as
// ".native-update/journal.json" of a small game directory with two backups that a
// well-formed journal can name (Client.exe, 10 bytes; Data/a.pak, 3 bytes). Besides
// memory safety the target checks what recovery promises whatever the journal says and
// wherever it fails:
//   - nothing outside the game directory is created, changed or removed;
//   - the player's own files ("UserData/save.dat") are never touched;
//   - success means the journal is gone, failure means it is still there.
// The directory is rebuilt before every input.
//
// Run: see tests/fuzz/CMakeLists.txt; seeds in tests/fuzz/install_journal_seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/fs.h"
#include "fs/fs_fault.h"
#include "fuzz_work_dir.h"
#include "install/install_journal.h"

namespace {

constexpr std::string_view kKeep = "the player's other folder";

// The sandbox holds exactly "game/" and "outside/keep.txt".
bool outside_untouched(const kex::test::TempDir& dir) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  int entries = 0;
  for (const auto& e : stdfs::directory_iterator(dir.path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name != "game" && name != "outside") return false;
    ++entries;
  }
  if (ec || entries != 2) return false;
  entries = 0;
  for (const auto& e : stdfs::directory_iterator(dir.sub("outside"), ec)) {
    if (e.path().filename() != "keep.txt" || !e.is_regular_file()) return false;
    ++entries;
  }
  return !ec && entries == 1 && kex::test::read_text(dir.sub("outside/keep.txt")) == kKeep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned fail_at = data[0] % 8;
  const std::string_view journal_text(reinterpret_cast<const char*>(data + 1), size - 1);

  const kex::test::TempDir& dir = kex::test::fuzz_work_dir();
  const std::string root = dir.sub("game");
  const std::string tx = root + "/.native-update";
  const std::string journal = tx + "/journal.json";

  kex::fs_remove_tree(root.c_str());
  kex::test::write_text(root + "/Client.exe", "new client");
  kex::test::write_text(root + "/Data/a.pak", "new");
  kex::test::write_text(root + "/UserData/save.dat", "save");
  kex::test::write_text(tx + "/backup/Client.exe", "old client");
  kex::test::write_text(tx + "/backup/Data/a.pak", "old");
  if (kex::fs_file_size(dir.sub("outside/keep.txt").c_str()) < 0) {
    kex::test::write_text(dir.sub("outside/keep.txt"), kKeep);
  }
  kex::test::write_text(journal, journal_text);

  if (fail_at != 0) kex::fs_fault_arm(kex::FsFaultMode::kFailOnce, fail_at);
  const bool recovered = kex::journal_recover(root.c_str(), tx.c_str());
  kex::fs_fault_disarm();

  const bool journal_left = kex::fs_file_size(journal.c_str()) >= 0;
  if (recovered == journal_left) std::abort();
  if (!outside_untouched(dir)) std::abort();
  std::string save;
  if (!kex::fs_read_file((root + "/UserData/save.dat").c_str(), 16, &save) || save != "save") std::abort();
  return 0;
}
