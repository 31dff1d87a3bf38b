// Streaming the planned entries of one package into the staging area, on every core.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/parted_file.h"
#include "install/install_package.h"

namespace kex {

// One entry of a package as the install plans it.
struct PlannedEntry {
  uint64_t index;
  PackageEntryFacts facts;  // as validated; staging asks the central directory nothing again
  std::string staged;       // where it is staged
};

enum class Staged : uint8_t { kPending, kDone, kFailed, kOutOfMemory, kStopped };

// Told of each staged file, in archive order, on the thread that runs the extraction;
// false stops the extraction (run returns kStopped).
using StagedFileFn = bool (*)(void* context);
// Makes the folder of planned entry i; false when it cannot. Called on the thread that
// runs the extraction, once per entry, while the threads already extract the entries whose
// folders are made.
using EntryFolderFn = bool (*)(void* context, size_t i);

// Streams the planned entries of one package into the staging area, on several threads
// when there are cores for them (install_set_extraction_threads), while the calling thread
// makes their folders: an entry is extracted only after its folder was made.
// Whatever the threads do, the caller sees what one thread would show: one call per file
// in archive order on its own thread, and the failure of the lowest failing entry. Threads
// never start on an entry past a known failure, and every entry before it is finished, so
// the outcome does not depend on timing.
class Extraction {
 public:
  // archive is the caller's reader of package; both and planned outlive the object.
  Extraction(const PartedFile& package, ZipArchive* archive, const std::vector<PlannedEntry>& planned);
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;
  // Stops the threads at their next entry and joins them.
  ~Extraction();

  // Makes each entry's folder with make_folder and stages every entry, calling on_file as
  // each one is done. Returns kDone, the outcome of the first failing entry (kFailed for
  // one whose folder could not be made), or kStopped.
  Staged run(EntryFolderFn make_folder, StagedFileFn on_file, void* context);

 private:
  bool stage(zip_t* archive, size_t i, std::vector<char>* buffer) const;
  void work(zip_t* archive);
  void publish(size_t i, Staged state, bool end_of_run);
  // Makes the folders of every entry in the order the runs are claimed; stops making them
  // past a failed one, except for the entries before it in archive order.
  void make_folders(EntryFolderFn make_folder, void* context);
  // Waits until the folder of the entry at position `at` of the claim order is made or
  // known not to be; true when it is made.
  bool wait_for_folder(size_t at, size_t i);

  const PartedFile& package_;
  ZipArchive* archive_;
  const std::vector<PlannedEntry>& planned_;
  std::vector<size_t> runs_;    // first entry of each run, then the end
  std::vector<size_t> claims_;  // the runs in the order the threads claim them
  std::vector<Staged> states_;
  std::vector<size_t> claim_starts_;  // position in the claim order of each claimed run's first entry
  std::atomic<size_t> next_run_{0};  // into claims_
  std::vector<uint8_t> folder_failed_;  // written before folders_made_ passes the entry
  std::atomic<size_t> folders_made_{0};  // entries (in claim order) whose folders were dealt with
  std::mutex folders_mutex_;
  std::condition_variable folders_;
  bool abandoned_ = false;  // under folders_mutex_
  std::atomic<size_t> first_failure_;
  std::mutex mutex_;
  std::condition_variable staged_;
  std::vector<ZipArchive> readers_;  // of the threads after the first
  std::vector<std::thread> threads_;
};

}  // namespace kex
