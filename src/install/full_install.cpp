#include "install/full_install.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/path_rules.h"
#include "fs/utf8.h"
#include "install/client_identity.h"
#include "install/install_journal.h"
#include "install/install_messages.h"
#include "install/install_package.h"
#include "install/install_transaction.h"

namespace kex {
namespace {

struct PlannedEntry {
  size_t package;
  uint64_t index;
  PackageEntryFacts facts;  // as validated; staging asks the central directory nothing again
  std::string staged;       // where it is staged
};

constexpr unsigned kMaxExtractionThreads = 4;
// Entries are handed to the threads in runs of up to this many bytes or entries, so that
// a package of tiny files does not cost a hand-off per file.
constexpr uint64_t kRunBytes = 1024 * 1024;
constexpr size_t kRunEntries = 64;

std::atomic<int> g_extraction_threads{0};

unsigned extraction_threads(size_t runs) {
  const int forced = g_extraction_threads.load();
  unsigned n = forced > 0 ? static_cast<unsigned>(forced) : std::thread::hardware_concurrency();
  n = std::min(n, forced > 0 ? 4 * kMaxExtractionThreads : kMaxExtractionThreads);
  n = std::max(n, 1u);
  return static_cast<unsigned>(std::min<size_t>(n, runs));
}

enum class Staged : uint8_t { kPending, kDone, kFailed, kOutOfMemory };

// Streams the planned entries into the staging area, on several threads when there are
// cores for them. Whatever the threads do, the caller sees what one thread would show:
// progress once per file in archive order from its own thread, and the failure of the
// lowest failing entry. Threads never start on an entry past a known failure, and every
// entry before it is finished, so the outcome does not depend on timing.
class Extraction {
 public:
  Extraction(const InstallTransaction& tx, const std::vector<PartedFile>& packages, std::vector<ZipArchive>* archives,
             const std::vector<PlannedEntry>& planned)
      : tx_(tx), packages_(packages), archives_(archives), planned_(planned),
        states_(planned.size(), Staged::kPending), first_failure_(planned.size()) {
    size_t begin = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < planned.size(); ++i) {
      bytes = saturating_add(bytes, planned[i].facts.size);
      if (bytes >= kRunBytes || i + 1 - begin >= kRunEntries || i + 1 == planned.size()) {
        runs_.push_back(begin);
        begin = i + 1;
        bytes = 0;
      }
    }
    runs_.push_back(planned.size());  // the end of the last run
  }

  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  ~Extraction() {
    // After a failure, or when the calling thread threw, the threads stop at their next
    // entry instead of staging files nobody will use.
    first_failure_.store(0);
    for (std::thread& t : threads_) t.join();
  }

  // Stages every entry; progress is reported as each one is done. Returns kDone or the
  // outcome of the first failing entry.
  Staged run(InstallProgressFn progress, void* progress_context) {
    const auto total = static_cast<int32_t>(planned_.size());
    const unsigned threads = extraction_threads(runs_.size() - 1);
    if (threads > 1) {
      // A zip reader serves one thread: the first uses the caller's, every other one gets
      // its own, opened here before any thread runs, each over its own stream of the
      // package's parts. A package that cannot be opened a second time only costs a
      // thread.
      readers_.reserve(threads - 1);
      char ignored[8];
      for (unsigned t = 1; t < threads; ++t) {
        std::vector<ZipArchive> own;
        for (size_t p = 0; p < archives_->size(); ++p) {
          own.push_back(install_package_open(packages_[p], ErrorBuffer{ignored, sizeof ignored}));
          if (!own.back()) break;
        }
        if (own.size() != archives_->size() || !own.back()) break;
        readers_.push_back(std::move(own));
      }
    }
    if (!readers_.empty()) {
      threads_.reserve(readers_.size() + 1);
      try {
        threads_.emplace_back([this] { work(archives_); });
        for (std::vector<ZipArchive>& own : readers_) threads_.emplace_back([this, &own] { work(&own); });
      } catch (const std::system_error&) {
        // Fewer threads than asked for: those running share the work; with none, the
        // caller stages it all below.
      }
    }
    if (threads_.empty()) {
      // One thread stages in the caller, file operations strictly in archive order.
      std::vector<char> buffer(kBufferBytes);
      for (size_t i = 0; i < planned_.size(); ++i) {
        if (!stage(*archives_, i, &buffer)) return Staged::kFailed;
        if (progress) progress(static_cast<int32_t>(i + 1), total, planned_[i].facts.name.c_str(), progress_context);
      }
      return Staged::kDone;
    }
    for (size_t i = 0; i < planned_.size(); ++i) {
      Staged state;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        staged_.wait(lock, [&] { return states_[i] != Staged::kPending; });
        state = states_[i];
      }
      if (state != Staged::kDone) return state;
      if (progress) progress(static_cast<int32_t>(i + 1), total, planned_[i].facts.name.c_str(), progress_context);
    }
    return Staged::kDone;
  }

 private:
  static constexpr size_t kBufferBytes = 256 * 1024;

  bool stage(std::vector<ZipArchive>& archives, size_t i, std::vector<char>* buffer) const {
    const PlannedEntry& e = planned_[i];
    return install_package_extract(archives[e.package].get(), e.index, e.facts, e.staged, buffer);
  }

  // One thread: claims runs in order until none is left or a failure lies before the next
  // entry.
  void work(std::vector<ZipArchive>* archives) {
    std::vector<char> buffer;
    Staged ready = Staged::kDone;
    try {
      buffer.resize(kBufferBytes);
    } catch (const std::bad_alloc&) {
      // Fails the first entry this thread claims, so that the caller hears of every
      // entry it waits for.
      ready = Staged::kOutOfMemory;
    }
    for (;;) {
      const size_t run = next_run_.fetch_add(1);
      if (run + 1 >= runs_.size()) return;
      for (size_t i = runs_[run]; i < runs_[run + 1]; ++i) {
        if (i > first_failure_.load()) return;
        Staged state = ready;
        if (state == Staged::kDone) {
          try {
            if (!stage(*archives, i, &buffer)) state = Staged::kFailed;
          } catch (const std::bad_alloc&) {
            state = Staged::kOutOfMemory;
          }
        }
        // The caller is woken once per run, not once per file.
        publish(i, state, i + 1 == runs_[run + 1]);
        if (state != Staged::kDone) return;
      }
    }
  }

  void publish(size_t i, Staged state, bool end_of_run) {
    if (state != Staged::kDone) {
      size_t seen = first_failure_.load();
      while (i < seen && !first_failure_.compare_exchange_weak(seen, i)) {
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      states_[i] = state;
    }
    if (end_of_run || state != Staged::kDone) staged_.notify_all();
  }

  const InstallTransaction& tx_;
  const std::vector<PartedFile>& packages_;
  std::vector<ZipArchive>* archives_;
  const std::vector<PlannedEntry>& planned_;
  std::vector<size_t> runs_;  // first entry of each run, then the end
  std::vector<Staged> states_;
  std::atomic<size_t> next_run_{0};
  std::atomic<size_t> first_failure_;
  std::mutex mutex_;
  std::condition_variable staged_;
  std::vector<std::vector<ZipArchive>> readers_;  // of the threads after the first
  std::vector<std::thread> threads_;
};

// Every package names itself and has parts, all with usable paths.
bool packages_named(const std::vector<PartedFile>& packages) {
  auto usable = [](const std::string& path) { return !path.empty() && utf8_is_valid(path.c_str()); };
  for (const PartedFile& package : packages) {
    if (!usable(package.path) || package.parts.empty()) return false;
    for (const FilePart& part : package.parts) {
      if (!usable(part.path)) return false;
    }
  }
  return true;
}

bool run_install(const FullInstallRequest& request, const ErrorBuffer& err) {
  const std::vector<PartedFile>& packages = request.packages;
  const int package_count = static_cast<int>(std::min<size_t>(packages.size(), kMaxPackages + 1));
  const char* version = request.version;
  if (package_count < kMinPackages || package_count > kMaxPackages || version == nullptr || *version == '\0' ||
      std::strlen(version) >= 32) {
    return err.fail(kMsgInstallPathUnsafe);
  }
  InstallTransaction tx(err);
  if (!tx.prepare_names(request.game_root)) return false;
  if (!packages_named(packages)) return err.fail(kMsgInstallPathUnsafe);
  if (!tx.begin()) return false;
  const std::string& root = tx.root();

  // Open every package first; the readers stay open until the install ends.
  std::vector<ZipArchive> archives;
  archives.reserve(static_cast<size_t>(package_count));
  std::vector<int64_t> counts;
  int64_t entries_in_all = 0;
  for (int i = 0; i < package_count; ++i) {
    ZipArchive archive = install_package_open(packages[static_cast<size_t>(i)], err);
    if (!archive) return false;
    const int64_t count = install_package_entry_count(archive.get());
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
  CaseInsensitivePaths seen;
  seen.reserve(static_cast<size_t>(entries_in_all));
  bool has_client = false;
  uint64_t space_needed = kInstallSpaceReserve;
  const size_t platform = static_cast<size_t>(package_count) - 1;
  PackageEntryFacts entry;
  // Thousands of files share a few folders: each folder of the game directory is asked
  // about once in this pass.
  PathJoiner game(root.c_str());
  for (size_t p = 0; p < archives.size(); ++p) {
    for (int64_t i = 0; i < counts[p]; ++i) {
      const auto index = static_cast<uint64_t>(i);
      if (!install_package_entry(archives[p].get(), index, &entry)) return err.fail(kMsgBadPackageEntry);
      const char* name = entry.name.c_str();
      if (!entry.plain_file || !path_is_replaceable(name) || path_is_shared_resource(name) != (p != platform) ||
          !seen.insert(name)) {
        return err.fail(kMsgBadPackageEntry);
      }
      // What the game directory holds at the entry's place is checked now, while
      // nothing is written: the switch could not put the file there. The size found is
      // what the backup copies later.
      std::string root_path;
      int64_t current = -1;
      if (!tx.check_target(&game, entry.name, kMsgBadPackageEntry, &root_path, &current)) return false;
      if (p == platform && ascii_iequals(name, kClientExeName)) has_client = true;
      space_needed = saturating_add(space_needed, entry.size);
      space_needed = saturating_add(space_needed, current > 0 ? static_cast<uint64_t>(current) : 0);
      changes.push_back(JournalChange{name, "", current >= 0, current >= 0 ? current : 0});
      planned.push_back(PlannedEntry{p, index, entry, {}});
    }
  }
  if (!has_client) return err.fail(kMsgNoClientExe);

  std::string config_path;
  int64_t config_size = -1;
  if (!tx.check_target(&game, kNetConfigFileName, kMsgConfigPathUnsafe, &config_path, &config_size)) return false;
  const bool first_install_config = config_size < 0;
  if (first_install_config) changes.push_back(JournalChange{kNetConfigFileName, "", false, 0});

  uint64_t free_bytes = 0;
  if (!fs_free_space(root.c_str(), &free_bytes) || free_bytes < space_needed) return err.fail(kMsgNoDiskSpace);

  if (!tx.make_stage_dirs()) return false;
  // Folders first, on this thread, so that the threads extracting below only write files.
  {
    ParentDirs staging_dirs;
    PathJoiner stage(tx.stage_dir().c_str());
    for (PlannedEntry& e : planned) {
      if (!stage.join(e.facts.name, &e.staged) || !staging_dirs.ensure(e.staged)) {
        return err.fail(kMsgStagingWriteFailed);
      }
    }
  }
  {
    Extraction extraction(tx, packages, &archives, planned);
    switch (extraction.run(request.progress, request.progress_context)) {
      case Staged::kDone:
        break;
      case Staged::kOutOfMemory:
        return err.fail(kMsgOutOfMemory);
      default:
        return err.fail(kMsgStagingWriteFailed);
    }
  }
  if (first_install_config) {
    if (fs_file_size(config_path.c_str()) < 0) {
      if (!tx.stage_first_install_config(request.net_config)) return false;
    } else {
      // The player created the file while the packages were staged: theirs stays.
      changes.pop_back();
    }
  }

  if (!tx.back_up_and_journal(&changes, "", InstallRecords::kResult, InstallTransaction::Changes::kMeasured)) {
    return false;
  }
  try {
    if (!tx.check_before_switch()) return false;
    // The folders on the way are looked at again, once each, right before the files go in.
    PathJoiner switched(root.c_str());
    std::string root_path;
    std::string staged;
    for (size_t i = 0; i < changes.size(); ++i) {
      const JournalChange& c = changes[i];
      const bool packaged = i < planned.size();
      if (!packaged && !tx.stage_path(c.path.c_str(), &staged)) return tx.roll_back(kMsgSwitchFailed);
      if (!switched.join(c.path, &root_path) || !tx.move_into_place(packaged ? planned[i].staged : staged, root_path)) {
        return tx.roll_back(kMsgSwitchFailed);
      }
    }
    return tx.finish(version, request.revision);
  } catch (const std::bad_alloc&) {
    // The switch may have begun: put the old client back.
    return tx.roll_back(kMsgOutOfMemory);
  }
}

}  // namespace

void install_set_extraction_threads(int threads) { g_extraction_threads.store(threads < 0 ? 0 : threads); }

bool install_full_package(const FullInstallRequest& request, const ErrorBuffer& err) {
  try {
    return run_install(request, err);
  } catch (const std::bad_alloc&) {
    // Before the journal exists nothing in the game directory has changed.
    return err.fail(kMsgOutOfMemory);
  }
}

bool install_package_opens(const PartedFile& package) {
  try {
    char ignored[8];
    return static_cast<bool>(install_package_open(package, ErrorBuffer{ignored, sizeof ignored}));
  } catch (const std::bad_alloc&) {
    // Cannot tell: the package is taken as readable and kept.
    return true;
  }
}

}  // namespace kex
