#include "install/leftover_removal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kex {
namespace {

// Entries removed on the install's own thread before the rest goes to the worker, and
// for how long at most: a small tree is gone before the install returns, and a client's
// 100,000 backups cost the install no more than these. The time counts too: on a volume
// that discards freed blocks each removal of a file with data can take milliseconds, and
// 256 of them took the 100,000-file patch half a second.
constexpr int64_t kRemovedAtOnce = 256;
constexpr auto kRemovalTimeAtOnce = std::chrono::milliseconds(20);
// Trash names tried before the tree is removed where it is.
constexpr int kTrashNamesTried = 64;

struct Budget {
  using Clock = std::chrono::steady_clock;
  int64_t left;                             // removals still allowed; negative: no limit
  const std::atomic<bool>* stop = nullptr;  // the program is ending
  Clock::time_point until = Clock::time_point::max();
  bool spent() const {
    return left == 0 || (stop != nullptr && stop->load(std::memory_order_relaxed)) ||
           (until != Clock::time_point::max() && Clock::now() >= until);
  }
  void take() {
    if (left > 0) --left;
  }
};

// Removes everything below dir except the entry keep (at dir's own level), deepest first,
// one removal per entry. True when all of it is gone; false when a removal failed or the
// budget ran out (the rest stays for later).
bool empty_out(const std::string& dir, const char* keep, Budget* budget) {
  std::vector<FsDirEntry> entries;
  if (!fs_list_directory(dir.c_str(), &entries)) return false;
  bool ok = true;
  for (const FsDirEntry& e : entries) {
    if (keep != nullptr && e.name == keep) continue;
    if (budget->spent()) return false;
    const std::string path = dir + kNativeSeparator + e.name;
    if (e.kind == FsKind::kDirectory) {
      if (!empty_out(path, nullptr, budget)) {
        if (budget->spent()) return false;
        ok = false;
        continue;
      }
      budget->take();
      ok = fs_remove_tree(path.c_str()) && ok;  // empty by now: one rmdir
    } else {
      budget->take();  // files, links (never followed) and anything else
      ok = fs_remove_file(path.c_str()) && ok;
    }
  }
  return ok;
}

struct Trash {
  std::string dir;
  FsLock lock;  // held from before anyone else can see the trash until it is gone
};

// Removes trash as far as budget allows. True when it is gone, or when it cannot be
// removed now (a failure: the next install's begin tries again); false when the budget
// ran out first.
bool remove_trash(Trash* trash, Budget* budget) {
  if (!empty_out(trash->dir, kTrashLockName, budget)) return !budget->spent();
  trash->lock.reset();
  fs_remove_tree(trash->dir.c_str());  // the lock file and the emptied directory
  return true;
}

// The worker of the process: one thread, started when trash is handed over and ended when
// none is left. Dropped when the program ends: the worker stops between two removals and
// what is left waits for the next install.
class Remover {
 public:
  ~Remover() {
    stop_.store(true);
    std::unique_lock<std::mutex> lock(mutex_);
    if (worker_.joinable()) {
      std::thread worker = std::move(worker_);
      lock.unlock();
      worker.join();
    }
  }

  void add(Trash trash) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      queue_.push_back(std::move(trash));
      if (running_) return;
      if (worker_.joinable()) worker_.join();  // ended: it takes the mutex no more
      worker_ = std::thread([this] { run(); });
      running_ = true;
    } catch (const std::bad_alloc&) {
      queue_.clear();  // left for the next install
    } catch (const std::system_error&) {
      queue_.clear();
    }
  }

  // Joins the worker too: a thread left unjoined is still this process's to join, and a
  // process forked afterwards (a test's child) inherits a handle to a thread it does not have.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
    if (worker_.joinable()) {
      std::thread worker = std::move(worker_);
      lock.unlock();
      worker.join();  // it has ended its run: it takes the mutex no more
    }
  }

 private:
  void run() {
    for (;;) {
      Trash trash;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty() || stop_.load()) {
          queue_.clear();
          running_ = false;
          idle_.notify_all();
          return;
        }
        trash = std::move(queue_.front());
        queue_.pop_front();
      }
      Budget budget{-1, &stop_};
      try {
        remove_trash(&trash, &budget);
      } catch (const std::bad_alloc&) {
        // Left for the next install.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Trash> queue_;
  std::thread worker_;
  bool running_ = false;
  std::atomic<bool> stop_{false};
};

Remover& remover() {
  static Remover instance;
  return instance;
}

// Removes the first entries of a locked trash at once and hands the rest to the worker.
void dispose(Trash trash) {
  Budget budget{kRemovedAtOnce, nullptr, Budget::Clock::now() + kRemovalTimeAtOnce};
  if (remove_trash(&trash, &budget)) return;
  if (trash.lock) {
    remover().add(std::move(trash));
  }
  // Without its lock the trash is not handed over: no one could tell that it is being
  // removed. The next install takes it.
}

std::string join(const std::string& root, const std::string& name) {
  std::string path = root;
  if (path.empty() || !fs_is_separator(path.back())) path.push_back(kNativeSeparator);
  return path + name;
}

}  // namespace

bool leftovers_put_aside(const std::string& root, const std::string& dir) {
  try {
    if (fs_kind(dir.c_str()) == FsKind::kMissing) return true;
    for (int i = 1; i <= kTrashNamesTried; ++i) {
      const std::string trash = join(root, kTrashDirPrefix + std::to_string(i));
      if (fs_kind(trash.c_str()) != FsKind::kMissing) continue;
      if (!fs_move_directory(dir.c_str(), trash.c_str())) break;
      // Renamed first, locked afterwards: a folder with an open file in it cannot be
      // renamed everywhere. No one else looks for trash meanwhile: the caller holds the
      // game directory's lock.
      dispose(Trash{trash, fs_open_lock(join(trash, kTrashLockName).c_str())});
      return true;
    }
  } catch (const std::bad_alloc&) {
    // Removed where it is.
  }
  return fs_remove_tree(dir.c_str());
}

void leftovers_collect(const std::string& root) {
  try {
    std::vector<FsDirEntry> entries;
    if (!fs_list_directory(root.c_str(), &entries)) return;
    for (const FsDirEntry& e : entries) {
      if (e.kind != FsKind::kDirectory || e.name.compare(0, sizeof kTrashDirPrefix - 1, kTrashDirPrefix) != 0) continue;
      const std::string trash = join(root, e.name);
      FsLock lock = fs_open_lock(join(trash, kTrashLockName).c_str());
      if (!lock) continue;  // being removed by another launcher, or by this one's worker
      dispose(Trash{trash, std::move(lock)});
    }
  } catch (const std::bad_alloc&) {
    // Left for the next install.
  }
}

void leftovers_wait() { remover().wait(); }

}  // namespace kex
