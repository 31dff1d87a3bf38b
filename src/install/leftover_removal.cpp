#include "install/leftover_removal.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/fs.h"

namespace kex {
namespace {

constexpr unsigned kMaxWorkers = 4;

// The subtrees two levels down ("stage/Data", "backup/Data"...): enough pieces for the
// workers to share, and listing them costs two directory reads.
void collect_pieces(const std::string& dir, int depth, std::vector<std::string>* out) {
  std::vector<FsDirEntry> entries;
  if (!fs_list_directory(dir.c_str(), &entries)) return;
  for (const FsDirEntry& e : entries) {
    std::string path = dir + kNativeSeparator + e.name;
    if (depth > 1 && e.kind == FsKind::kDirectory) {
      collect_pieces(path, depth - 1, out);
    } else {
      out->push_back(std::move(path));
    }
  }
}

}  // namespace

struct LeftoverRemoval::Work {
  std::string dir;
  std::vector<std::string> pieces;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;

  void run() {
    for (size_t i = next.fetch_add(1); i < pieces.size(); i = next.fetch_add(1)) fs_remove_tree(pieces[i].c_str());
  }
};

LeftoverRemoval::LeftoverRemoval(const std::string& dir) {
  try {
    work_ = std::make_unique<Work>();
    work_->dir = dir;
    collect_pieces(dir, 2, &work_->pieces);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto wanted = static_cast<unsigned>(std::min<size_t>(work_->pieces.size(), std::min(cores, kMaxWorkers)));
    for (unsigned i = 0; i < wanted; ++i) work_->workers.emplace_back([w = work_.get()] { w->run(); });
  } catch (const std::bad_alloc&) {
    // Removed below, or by the next install.
  } catch (const std::system_error&) {
    // The workers that started share the pieces; the destructor takes the rest.
  }
}

LeftoverRemoval::~LeftoverRemoval() {
  if (!work_) return;
  for (std::thread& t : work_->workers) t.join();
  work_->run();  // what no worker took, when fewer started
  // Best effort: a failure leaves the rest to the next install's begin.
  fs_remove_tree(work_->dir.c_str());
}

}  // namespace kex
