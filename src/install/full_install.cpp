#include "install/full_install.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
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
#include "install/new_folders.h"
#include "install/package_extraction.h"
#include "install/package_writeback.h"

namespace kex {
namespace {

// A package names itself and has parts, all with usable paths.
bool package_named(const PartedFile& package) {
  auto usable = [](const std::string& path) { return !path.empty() && utf8_is_valid(path.c_str()); };
  if (!usable(package.path) || package.parts.empty()) return false;
  for (const FilePart& part : package.parts) {
    if (!usable(part.path)) return false;
  }
  return true;
}

constexpr size_t kMessageBytes = 512;
constexpr auto kReportPeriod = std::chrono::milliseconds(50);

// What the stager learnt of one package: its entries, as validated and placed.
struct PackagePlan {
  std::vector<PlannedEntry> entries;
  uint64_t bytes = 0;  // what staging it writes, with the sizes of the files it replaces
};

}  // namespace

// The install as two threads see it. The caller hands packages over and, at the end, waits,
// reports and switches; the stager validates each package as it arrives and streams it
// into the staging area. They share only the fields under mutex and the two atomics; the
// rest belongs to the stager until it has ended (joined), and to the caller afterwards.
struct FullInstall::Pipeline {
  explicit Pipeline(const FullInstallRequest& r) : request(r), tx(ErrorBuffer{message, sizeof message}) {}

  FullInstallRequest request;  // without packages: they arrive through hand_over
  size_t package_count = 0;
  char message[kMessageBytes] = {};  // the first failure, in the stager or the caller
  InstallTransaction tx;

  std::mutex mutex;
  std::condition_variable changed;  // a package arrived, the stager ended, or stop
  std::vector<PartedFile> packages;  // room for package_count, so never moved
  size_t added = 0;
  bool stop = false;
  bool ended = false;
  Staged outcome = Staged::kPending;
  std::atomic<size_t> arrived{0};  // = added, read by the stager between files
  std::atomic<int64_t> files_staged{0};
  std::atomic<size_t> plans_ready{0};  // plans[0..plans_ready) are complete and never change
  std::vector<PackagePlan> plans;      // package_count slots
  std::thread stager;
  bool stager_failed_to_start = false;  // the caller's own
  PackageWriteback writeback;           // the caller's own

  // The stager's own.
  std::vector<ZipArchive> archives;
  std::vector<JournalChange> changes;
  CaseInsensitivePaths seen;
  std::unique_ptr<PathJoiner> game;  // thousands of files share a few folders: each is asked about once
  std::unique_ptr<PathJoiner> stage;
  ParentDirs staging_dirs;
  int64_t entries_in_all = 0;
  uint64_t unstaged_bytes = 0;  // planned but not staged yet
  bool has_client = false;
  std::string config_path;  // the first-install configuration's place, checked at the start
  int64_t config_size = -1;
  bool stage_dirs_made = false;
  size_t staging = 0;  // the package being staged

  ErrorBuffer own() { return ErrorBuffer{message, sizeof message}; }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stop;
  }

  // Validates and plans package p from its central directory alone, and checks that the
  // disk holds it beside what is still to be staged. Writes nothing.
  bool plan(size_t p) {
    const PartedFile* package;
    {
      std::lock_guard<std::mutex> lock(mutex);
      package = &packages[p];
    }
    if (!package_named(*package)) return own().fail(kMsgInstallPathUnsafe);
    ZipArchive archive = install_package_open(*package, own());
    if (!archive) return false;
    const int64_t count = install_package_entry_count(archive.get());
    if (count < 1 || count > kMaxEntriesPerPackage || entries_in_all + count > kMaxEntriesInAll) {
      return own().fail(kMsgPackageEntryCount);
    }
    entries_in_all += count;
    seen.reserve(static_cast<size_t>(entries_in_all));
    const bool platform = p + 1 == package_count;
    PackagePlan& out = plans[p];
    out.entries.reserve(static_cast<size_t>(count));
    PackageEntryFacts entry;
    for (int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<uint64_t>(i);
      if (!install_package_entry(archive.get(), index, &entry)) return own().fail(kMsgBadPackageEntry);
      const char* name = entry.name.c_str();
      if (!entry.plain_file || !path_is_replaceable(name) || path_is_shared_resource(name) == platform ||
          !seen.insert(name)) {
        return own().fail(kMsgBadPackageEntry);
      }
      // What the game directory holds at the entry's place is checked now, while
      // nothing of it is switched: the switch could not put the file there. The size
      // found is what the backup moves later.
      std::string root_path;
      int64_t current = -1;
      if (!tx.check_target(game.get(), entry.name, kMsgBadPackageEntry, &root_path, &current)) return false;
      if (platform && ascii_iequals(name, kClientExeName)) has_client = true;
      out.bytes = saturating_add(out.bytes, entry.size);
      out.bytes = saturating_add(out.bytes, current > 0 ? static_cast<uint64_t>(current) : 0);
      changes.push_back(JournalChange{name, "", current >= 0, current >= 0 ? current : 0});
      out.entries.push_back(PlannedEntry{index, entry, {}});
    }
    // The files already staged are off the free space; what is planned and not staged yet
    // is not.
    unstaged_bytes = saturating_add(unstaged_bytes, out.bytes);
    uint64_t free_bytes = 0;
    if (!fs_free_space(tx.root().c_str(), &free_bytes) ||
        free_bytes < saturating_add(unstaged_bytes, kInstallSpaceReserve)) {
      return own().fail(kMsgNoDiskSpace);
    }
    for (PlannedEntry& e : out.entries) {
      if (!stage->join(e.facts.name, &e.staged)) return own().fail(kMsgStagingWriteFailed);
    }
    archives[p] = std::move(archive);
    plans_ready.store(p + 1);
    return true;
  }

  // Plans every package handed over and not planned yet.
  bool plan_arrivals() {
    const size_t n = arrived.load();
    for (size_t p = plans_ready.load(); p < n; ++p) {
      if (!plan(p)) return false;
    }
    return true;
  }

  // Between staged files: count the file, plan what arrived meanwhile, and stop when told.
  static bool on_staged_file(void* context) {
    auto* self = static_cast<Pipeline*>(context);
    self->files_staged.fetch_add(1);
    if (self->arrived.load() > self->plans_ready.load() && !self->plan_arrivals()) return false;
    return !self->stopping();
  }

  // The staging folder of entry i of the package being staged, made while the threads
  // extract the entries before it.
  static bool make_entry_folder(void* context, size_t i) {
    auto* self = static_cast<Pipeline*>(context);
    return self->staging_dirs.ensure(self->plans[self->staging].entries[i].staged);
  }

  // The stager: plans packages as they arrive and stages them in order.
  Staged run_stager() {
    for (size_t next = 0; next < package_count; ++next) {
      if (!plan_arrivals()) return Staged::kFailed;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || added > next; });
        if (stop) return Staged::kStopped;
      }
      if (!plan_arrivals()) return Staged::kFailed;
      // Nothing is written before the first package is planned whole. The folders are made
      // on this thread, each once, while the threads extract into those already made.
      if (!stage_dirs_made) {
        if (!tx.make_stage_dirs()) return Staged::kFailed;
        staging_dirs = ParentDirs(tx.stage_dir(), true);
        stage_dirs_made = true;
      }
      staging = next;
      Extraction extraction(packages[next], &archives[next], plans[next].entries);
      const Staged result = extraction.run(make_entry_folder, on_staged_file, this);
      if (result == Staged::kOutOfMemory) {
        own().fail(kMsgOutOfMemory);
        return result;
      }
      if (result == Staged::kFailed) {
        own().fail(kMsgStagingWriteFailed);
        return result;
      }
      // Stopped: by the caller, or because a package planned meanwhile failed its checks.
      if (result != Staged::kDone) return message[0] == '\0' ? Staged::kStopped : Staged::kFailed;
      unstaged_bytes -= std::min(unstaged_bytes, plans[next].bytes);
      archives[next].reset();
    }
    return Staged::kDone;
  }

  void stager_main() {
    Staged result;
    try {
      result = run_stager();
    } catch (const std::bad_alloc&) {
      own().fail(kMsgOutOfMemory);
      result = Staged::kOutOfMemory;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      outcome = result;
      ended = true;
    }
    changed.notify_all();
  }

  void hand_over(std::vector<PartedFile>* more) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop || ended) return;  // failed, dropped or finished: nothing more is staged
      const size_t before = added;
      for (PartedFile& package : *more) {
        if (added == package_count) break;
        packages.push_back(std::move(package));
        ++added;
      }
      arrived.store(added);
      // The downloads are over once the last package is here: the chunks' writes start
      // then and not earlier, as every chunk a download renames into place waits for the
      // writes already under way.
      if (before < package_count && added == package_count) writeback.start(packages);
    }
    changed.notify_all();
    if (!stager.joinable() && !stager_failed_to_start) {
      try {
        stager = std::thread([this] { stager_main(); });
      } catch (const std::system_error&) {
        stager_failed_to_start = true;  // finish stages on the caller's thread
      }
    }
  }

  void end_stager() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    if (stager.joinable()) stager.join();
  }

  // Waits for the stager, reporting each staged file once every package is planned (the
  // total is known then). True when every package was staged.
  bool wait_for_staging() {
    int64_t reported = 0;
    size_t plan = 0;         // the package of file `reported`
    size_t plan_offset = 0;  // its first file's place over all packages
    for (;;) {
      bool done;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kReportPeriod, [&] { return ended; });
        done = ended;
      }
      if (request.progress && plans_ready.load() == package_count) {
        const auto total = static_cast<int32_t>(entries_in_total());
        const int64_t staged = files_staged.load();
        for (; reported < staged; ++reported) {
          while (static_cast<size_t>(reported) - plan_offset >= plans[plan].entries.size()) {
            plan_offset += plans[plan++].entries.size();
          }
          const PlannedEntry& e = plans[plan].entries[static_cast<size_t>(reported) - plan_offset];
          request.progress(static_cast<int32_t>(reported + 1), total, e.facts.name.c_str(), request.progress_context);
        }
      }
      if (done) break;
    }
    if (stager.joinable()) stager.join();
    return outcome == Staged::kDone;
  }

  size_t entries_in_total() const {
    size_t n = 0;
    for (size_t p = 0; p < plans_ready.load(); ++p) n += plans[p].entries.size();
    return n;
  }

  // After every package was staged: the first-install configuration, the backups and the
  // journal, the switch and the commit.
  bool switch_in() {
    if (!has_client) return own().fail(kMsgNoClientExe);
    if (config_size < 0) {
      if (fs_file_size(config_path.c_str()) < 0) {
        if (!tx.stage_first_install_config(request.net_config)) return false;
        changes.push_back(JournalChange{kNetConfigFileName, "", false, 0});
      }
      // Otherwise the player created the file while the packages were staged: theirs stays.
    }
    // A file under a folder the game directory does not have moves with that folder, in
    // one rename listed once: the folder takes the place of its first file in the order.
    std::vector<JournalChange> listed;
    std::vector<std::string> sources;  // the staged place of each listed change
    {
      const size_t packaged = entries_in_total();
      std::vector<std::string> paths;
      paths.reserve(packaged);
      for (size_t i = 0; i < packaged; ++i) paths.push_back(changes[i].path);
      const std::vector<std::string> tops = missing_top_folders(tx.root(), paths);
      std::unordered_set<std::string> moved;
      size_t plan = 0;
      size_t in_plan = 0;
      for (size_t i = 0; i < changes.size(); ++i) {
        std::string source;
        if (i < packaged) {
          while (in_plan == plans[plan].entries.size()) {
            ++plan;
            in_plan = 0;
          }
          source = std::move(plans[plan].entries[in_plan++].staged);
        }
        if (i < packaged && !tops[i].empty()) {
          if (!moved.insert(tops[i]).second) continue;
          if (!tx.stage_path(tops[i].c_str(), &source)) return own().fail(kMsgStagingWriteFailed);
          listed.push_back(JournalChange{tops[i], kJournalFolderKind, false, 0});
        } else {
          if (i >= packaged && !tx.stage_path(changes[i].path.c_str(), &source)) {
            return own().fail(kMsgStagingWriteFailed);
          }
          listed.push_back(std::move(changes[i]));
        }
        sources.push_back(std::move(source));
      }
    }
    if (!tx.back_up_and_journal(&listed, "", InstallRecords::kResult, InstallTransaction::Changes::kMeasured)) {
      return false;
    }
    try {
      if (!tx.check_before_switch()) return false;
      // The folders on the way are looked at again, once each, right before the files go in.
      PathJoiner switched(tx.root().c_str());
      std::string root_path;
      for (size_t i = 0; i < listed.size(); ++i) {
        const JournalChange& c = listed[i];
        if (!switched.join(c.path, &root_path)) return tx.roll_back(kMsgSwitchFailed);
        const bool ok = c.kind == kJournalFolderKind ? tx.move_folder_into_place(sources[i], root_path)
                                                     : tx.move_into_place(sources[i], root_path);
        if (!ok) return tx.roll_back(kMsgSwitchFailed);
      }
      return tx.finish(request.version, request.revision);
    } catch (const std::bad_alloc&) {
      // The switch may have begun: put the old client back.
      return tx.roll_back(kMsgOutOfMemory);
    }
  }
};

FullInstall::FullInstall() = default;

FullInstall::~FullInstall() {
  // An install left unfinished changed nothing in the game directory: the stager only
  // wrote into the staging area, which the next install clears.
  if (pipeline_) pipeline_->end_stager();
}

bool FullInstall::begin(const FullInstallRequest& request, size_t package_count, const ErrorBuffer& err) {
  try {
    const char* version = request.version;
    if (package_count < kMinPackages || package_count > kMaxPackages || version == nullptr || *version == '\0' ||
        std::strlen(version) >= 32) {
      return err.fail(kMsgInstallPathUnsafe);
    }
    pipeline_ = std::make_unique<Pipeline>(request);
    Pipeline& p = *pipeline_;
    p.request.packages.clear();
    p.package_count = package_count;
    p.packages.reserve(package_count);
    p.plans.resize(package_count);
    p.archives.resize(package_count);
    if (!p.tx.prepare_names(request.game_root) || !p.tx.begin()) return fail(err);
    p.game = std::make_unique<PathJoiner>(p.tx.root().c_str());
    p.stage = std::make_unique<PathJoiner>(p.tx.stage_dir().c_str());
    if (!p.tx.check_target(p.game.get(), kNetConfigFileName, kMsgConfigPathUnsafe, &p.config_path, &p.config_size)) {
      return fail(err);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return err.fail(kMsgOutOfMemory);
  }
}

void FullInstall::add(PartedFile package) {
  std::vector<PartedFile> one;
  one.push_back(std::move(package));
  add_all(std::move(one));
}

void FullInstall::add_all(std::vector<PartedFile> packages) {
  if (pipeline_) pipeline_->hand_over(&packages);
}

bool FullInstall::failed() const {
  if (!pipeline_) return true;
  std::lock_guard<std::mutex> lock(pipeline_->mutex);
  return pipeline_->ended && pipeline_->outcome != Staged::kDone;
}

bool FullInstall::finish(const ErrorBuffer& err) {
  if (!pipeline_) return err.fail(kMsgInstallPathUnsafe);
  Pipeline& p = *pipeline_;
  bool all_added;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    all_added = p.added == p.package_count;
  }
  if (!all_added) {
    // The caller stopped handing packages over because one failed: its message stands.
    p.end_stager();
    if (p.outcome == Staged::kFailed || p.outcome == Staged::kOutOfMemory) return fail(err);
    return err.fail(kMsgInstallPathUnsafe);
  }
  try {
    if (!p.stager.joinable()) p.stager_main();  // no thread could be started: stage here
    if (!p.wait_for_staging()) return fail(err);
    p.archives.clear();
    if (!p.switch_in()) return fail(err);
    return true;
  } catch (const std::bad_alloc&) {
    // Before the journal exists nothing in the game directory has changed; after it the
    // switch rolls back itself.
    return err.fail(kMsgOutOfMemory);
  }
}

bool FullInstall::fail(const ErrorBuffer& err) const {
  return err.fail(pipeline_->message[0] != '\0' ? pipeline_->message : kMsgStagingWriteFailed);
}

bool install_full_package(const FullInstallRequest& request, const ErrorBuffer& err) {
  FullInstall install;
  if (!install.begin(request, request.packages.size(), err)) return false;
  // Every package at once: each is validated before the first is staged.
  try {
    install.add_all(request.packages);
  } catch (const std::bad_alloc&) {
    return err.fail(kMsgOutOfMemory);
  }
  return install.finish(err);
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
