#include "update/stage_file.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "install/install_journal.h"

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
                      const std::string& dst, int64_t at, std::vector<char>* block) {
  File in(fs_open(src.c_str(), "rb"));
  if (!in || !fs_seek(in.get(), offset)) return false;
  File out(fs_open(dst.c_str(), "r+b"));
  if (!out || !fs_seek(out.get(), at)) return false;
  Sha256Context ctx;
  sha256_init(&ctx);
  int64_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block->size())));
    const size_t n = std::fread(block->data(), 1, want, in.get());
    if (n != want) return false;
    sha256_update(&ctx, block->data(), n);
    if (std::fwrite(block->data(), 1, n, out.get()) != n) return false;
    left -= static_cast<int64_t>(n);
  }
  if (std::fclose(out.release()) != 0) return false;
  char digest[SHA256_HEX_SIZE];
  sha256_final_hex(&ctx, digest);
  return ascii_iequals(digest, sha256);
}

}  // namespace kex
