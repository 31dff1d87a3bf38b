#include "install/package_extraction.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "fs/error_buffer.h"
#include "install/full_install.h"
#include "install/install_transaction.h"

namespace kex {
namespace {

constexpr unsigned kMaxExtractionThreads = 4;
// Entries are handed to the threads in runs of up to this many bytes or entries, so that
// a package of tiny files does not cost a hand-off per file.
constexpr uint64_t kRunBytes = 1024 * 1024;
constexpr size_t kRunEntries = 64;
constexpr size_t kBufferBytes = 256 * 1024;

std::atomic<int> g_extraction_threads{0};

unsigned extraction_threads(size_t runs) {
  const int forced = g_extraction_threads.load();
  unsigned n = forced > 0 ? static_cast<unsigned>(forced) : std::thread::hardware_concurrency();
  n = std::min(n, forced > 0 ? 4 * kMaxExtractionThreads : kMaxExtractionThreads);
  n = std::max(n, 1u);
  return static_cast<unsigned>(std::min<size_t>(n, runs));
}

}  // namespace

void install_set_extraction_threads(int threads) { g_extraction_threads.store(threads < 0 ? 0 : threads); }

Extraction::Extraction(const PartedFile& package, ZipArchive* archive, const std::vector<PlannedEntry>& planned)
    : package_(package), archive_(archive), planned_(planned),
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
  // The runs of one large entry go first, largest first, so that the threads end together:
  // a large file claimed last in archive order would be extracted by one thread alone
  // while the others wait. The rest follow in archive order.
  auto large = [&](size_t r) { return runs_[r + 1] - runs_[r] == 1 && planned[runs_[r]].facts.size >= kRunBytes; };
  claims_.reserve(runs_.size() - 1);
  for (size_t r = 0; r + 1 < runs_.size(); ++r) {
    if (large(r)) claims_.push_back(r);
  }
  std::stable_sort(claims_.begin(), claims_.end(), [&](size_t a, size_t b) {
    return planned[runs_[a]].facts.size > planned[runs_[b]].facts.size;
  });
  for (size_t r = 0; r + 1 < runs_.size(); ++r) {
    if (!large(r)) claims_.push_back(r);
  }
  claim_starts_.reserve(claims_.size());
  size_t at = 0;
  for (size_t run : claims_) {
    claim_starts_.push_back(at);
    at += runs_[run + 1] - runs_[run];
  }
  folder_failed_.assign(planned.size(), 0);
}

Extraction::~Extraction() {
  // After a failure, or when the calling thread threw, the threads stop at their next
  // entry instead of staging files nobody will use.
  first_failure_.store(0);
  {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    abandoned_ = true;  // the caller stopped making folders
  }
  folders_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Staged Extraction::run(EntryFolderFn make_folder, StagedFileFn on_file, void* context) {
  const unsigned threads = extraction_threads(runs_.size() - 1);
  if (threads > 1) {
    // A zip reader serves one thread: the first uses the caller's, every other one gets
    // its own, opened here before any thread runs, each over its own stream of the
    // package's parts. A package that cannot be opened a second time only costs a
    // thread.
    readers_.reserve(threads - 1);
    char ignored[8];
    for (unsigned t = 1; t < threads; ++t) {
      ZipArchive own = install_package_open(package_, ErrorBuffer{ignored, sizeof ignored});
      if (!own) break;
      readers_.push_back(std::move(own));
    }
  }
  if (!readers_.empty()) {
    threads_.reserve(readers_.size() + 1);
    try {
      threads_.emplace_back([this] { work(archive_->get()); });
      for (ZipArchive& own : readers_) threads_.emplace_back([this, &own] { work(own.get()); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: those running share the work; with none, the
      // caller stages it all below.
    }
  }
  if (threads_.empty()) {
    // One thread stages in the caller, file operations strictly in archive order.
    std::vector<char> buffer(kBufferBytes);
    for (size_t i = 0; i < planned_.size(); ++i) {
      if (!make_folder(context, i) || !stage(archive_->get(), i, &buffer)) return Staged::kFailed;
      if (!on_file(context)) return Staged::kStopped;
    }
    return Staged::kDone;
  }
  make_folders(make_folder, context);
  for (size_t i = 0; i < planned_.size(); ++i) {
    Staged state;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      staged_.wait(lock, [&] { return states_[i] != Staged::kPending; });
      state = states_[i];
    }
    if (state != Staged::kDone) return state;
    if (!on_file(context)) return Staged::kStopped;
  }
  return Staged::kDone;
}

bool Extraction::stage(zip_t* archive, size_t i, std::vector<char>* buffer) const {
  const PlannedEntry& e = planned_[i];
  return install_package_extract(archive, e.index, e.facts, e.staged, buffer);
}

void Extraction::make_folders(EntryFolderFn make_folder, void* context) {
  // The threads are told every so many folders rather than after each.
  constexpr size_t kTellEvery = 32;
  size_t at = 0;
  for (size_t claim = 0; claim < claims_.size(); ++claim) {
    const size_t run = claims_[claim];
    for (size_t i = runs_[run]; i < runs_[run + 1]; ++i, ++at) {
      // Past a known failure only the entries before it still need their folders: the
      // caller hears of each of those before it hears of the failure.
      if (i > first_failure_.load()) {
        folder_failed_[i] = 1;
      } else {
        Staged made = Staged::kDone;
        try {
          if (!make_folder(context, i)) made = Staged::kFailed;
        } catch (const std::bad_alloc&) {
          made = Staged::kOutOfMemory;
        }
        if (made != Staged::kDone) {
          folder_failed_[i] = 1;
          publish(i, made, true);
        }
      }
      folders_made_.store(at + 1);
      if ((at + 1) % kTellEvery == 0) {
        { std::lock_guard<std::mutex> lock(folders_mutex_); }
        folders_.notify_all();
      }
    }
  }
  { std::lock_guard<std::mutex> lock(folders_mutex_); }
  folders_.notify_all();
}

bool Extraction::wait_for_folder(size_t at, size_t i) {
  if (folders_made_.load() <= at) {
    std::unique_lock<std::mutex> lock(folders_mutex_);
    folders_.wait(lock, [&] { return folders_made_.load() > at || abandoned_; });
    if (folders_made_.load() <= at) return false;
  }
  return folder_failed_[i] == 0;
}

// One thread: claims runs until none is left, staging no entry past a known failure.
void Extraction::work(zip_t* archive) {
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
    const size_t claim = next_run_.fetch_add(1);
    if (claim >= claims_.size()) return;
    const size_t run = claims_[claim];
    for (size_t i = runs_[run]; i < runs_[run + 1]; ++i) {
      // Past a known failure: nothing of this run is staged. Runs claimed later may still
      // lie before it (the large ones go first), so the thread claims on. An entry whose
      // folder could not be made is failed by the maker.
      if (!wait_for_folder(claim_starts_[claim] + (i - runs_[run]), i) || i > first_failure_.load()) {
        // The entries of the run published so far were not announced yet.
        { std::lock_guard<std::mutex> lock(mutex_); }
        staged_.notify_all();
        break;
      }
      Staged state = ready;
      if (state == Staged::kDone) {
        try {
          if (!stage(archive, i, &buffer)) state = Staged::kFailed;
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

void Extraction::publish(size_t i, Staged state, bool end_of_run) {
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

}  // namespace kex
