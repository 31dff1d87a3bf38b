#include "update/stage_file.h"

#include <array>
#include <cstdio>
#include <memory>

#include "fs/fs.h"
#include "install/install_journal.h"
#include "update/file_cut.h"

namespace kex {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

const std::string* update_stage_pending(UpdateWork* w, size_t entry) {
  auto found = w->stagePending.find(entry);
  if (found != w->stagePending.end()) return found->second.empty() ? nullptr : &found->second;
  std::string& pending = w->stagePending[entry];
  std::string target;
  if (entry >= w->manifest.entries.size() ||
      !install_join_under(w->stageDir, w->manifest.entries[entry].path.c_str(), &target) ||
      !fs_make_parent_dirs(target.c_str()) || !fs_pending_sibling(target.c_str(), &pending)) {
    pending.clear();
    return nullptr;
  }
  fs_remove_file(pending.c_str());
  std::FILE* f = fs_open(pending.c_str(), "wbx");
  if (f == nullptr || std::fclose(f) != 0) {
    fs_remove_file(pending.c_str());
    pending.clear();
    return nullptr;
  }
  return &pending;
}

bool update_copy_into(const std::string& src, int64_t offset, int64_t size, const char* sha256,
                      const std::string& dst, int64_t at, CheckedCopy* copy) {
  std::array<uint8_t, 32> want;
  if (!sha256_raw_from_hex(sha256, &want)) return false;
  File in(fs_open(src.c_str(), "rb"));
  if (!in || !fs_seek(in.get(), offset)) return false;
  File out(fs_open(dst.c_str(), "r+b"));
  if (!out || !fs_seek(out.get(), at)) return false;
  const CheckedPart part{size, &want};
  // The chunk goes to disk while the next ones are copied: assembly's flush then waits
  // for little.
  const bool good = copy->pass(in.get(), out.get(), &part, 1) && fs_start_flush(out.get(), at, size);
  return std::fclose(out.release()) == 0 && good;
}

}  // namespace kex
