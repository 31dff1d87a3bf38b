// The full package install: a set of downloaded zip packages becomes a complete client in
// the game directory, in one transaction (install_journal.h).
//
// The packages are one or more shared resource packages (files under "Data/", "Map/",
// "Sound/" and "Localization/") followed by exactly one platform package (the program
// files, which must include "Client.exe"). A package is validated from its central
// directory before any of it is written (install_full_package validates every package
// before the first is staged, so a bad package costs no disk writes); then its entries are
// streamed into the staging area with their CRC-32 checked. Once every package is staged,
// the previous files are backed up and the switch follows the journal protocol. A first
// install also receives the network configuration template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/error_buffer.h"
#include "fs/parted_file.h"
#include "install/install_progress.h"
#include "install/net_config.h"

namespace kex {

inline constexpr int kMinPackages = 2;
inline constexpr int kMaxPackages = 17;
inline constexpr int64_t kMaxEntriesPerPackage = 99999;
inline constexpr int64_t kMaxEntriesInAll = 100000;
// Head room kept on top of the staged files and the backups.
inline constexpr uint64_t kInstallSpaceReserve = 67108864;

// One release to install from its packages.
struct FullInstallRequest {
  const char* game_root = nullptr;
  // kMinPackages to kMaxPackages packages: the shared packages, then the platform
  // package. Each is read where its parts lie (a package whose chunks are in the download
  // cache is never joined into one file); messages name a package by its path.
  std::vector<PartedFile> packages;
  const char* version = nullptr;   // 1 to 31 bytes, written into the install result
  const char* revision = nullptr;  // may be null or empty
  NetConfig net_config;            // for the first-install configuration
  // Called once per staged file, with files counted over all packages.
  InstallProgressFn progress = nullptr;
  void* progress_context = nullptr;
};

// The same install with its packages handed over one by one, as their downloads end: a
// thread of its own validates each package as it arrives and streams it into the staging
// area while the caller fetches the next one. Nothing in the game directory changes before
// every package has passed its checks and been staged; then finish switches on the
// caller's thread.
//
//   FullInstall install;
//   install.begin(request, count, err);   // request.packages is ignored
//   install.add(package) ... count times, checking failed() to stop downloading early
//   install.finish(err);
//
// Dropping the object unfinished stops the staging and leaves the game directory as it
// was. Progress is reported by finish, on the caller's thread, once the last package is
// planned: each file once, in order, also those staged before finish was called.
class FullInstall {
 public:
  FullInstall();
  ~FullInstall();
  FullInstall(const FullInstall&) = delete;
  FullInstall& operator=(const FullInstall&) = delete;

  // Takes the game directory's lock and recovers an interrupted install; package_count
  // packages will follow (the shared ones, then the platform package).
  bool begin(const FullInstallRequest& request, size_t package_count, const ErrorBuffer& err);
  // Hands over the next package (packages past the announced count are ignored).
  void add(PartedFile package);
  // Hands over several at once: all of them are validated before any is staged.
  void add_all(std::vector<PartedFile> packages);
  // True when a package has failed its checks or its staging: finish tells why.
  bool failed() const;
  // After the last package, or after failed() stopped the caller early (then with the
  // failure's message): waits for the staging, then switches and commits.
  bool finish(const ErrorBuffer& err);

 private:
  struct Pipeline;
  bool fail(const ErrorBuffer& err) const;
  std::unique_ptr<Pipeline> pipeline_;
};

// Installs the release into its game root.
//
// Returns true on success. On failure writes one message into err (cut at a whole
// character) and returns false; the game directory is then unchanged, or was rolled back,
// or (only with the unfinished-recovery message) still holds the journal for the next
// recovery. A package the zip reader cannot open fails with a message that begins with
// kMsgCannotOpenPackagePrefix. Progress is reported on the calling thread, which the
// install holds until it ends (entries may be extracted on threads of its own meanwhile);
// holds ".update.lock" throughout.
bool install_full_package(const FullInstallRequest& request, const ErrorBuffer& err);

// True when the zip reader can open package. After an install failed with the
// cannot-open message, the update asks this of each package to find the ones to fetch
// afresh.
bool install_package_opens(const PartedFile& package);

// How many threads extract the packages' entries side by side: 0 (the default) means
// one per core, at most four. The outcome and the progress reports are the same for any
// number; only which file operation comes N-th differs, so tests that fail the N-th
// operation on purpose ask for 1.
void install_set_extraction_threads(int threads);

}  // namespace kex
