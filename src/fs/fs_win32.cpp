// File primitives on Windows. Placeholder: every operation fails until the Win32 side
// is written.
#include <string>
#include <vector>

#include "fs/fs.h"

namespace kex {

const char kNativeSeparator = '\\';

bool fs_is_separator(char c) { return c == '\\' || c == '/'; }
std::FILE* fs_open(const char*, const char*) { return nullptr; }
int64_t fs_file_size(const char*) { return -1; }
bool fs_file_info(const char*, int64_t*, int64_t*) { return false; }
bool fs_flush_to_disk(std::FILE*) { return false; }
bool fs_sync_volume(const char*) { return false; }
bool fs_set_executable(const char*) { return true; }
FsKind fs_kind(const char*) { return FsKind::kMissing; }
bool fs_make_dirs(const char*) { return false; }
bool fs_remove_tree(const char*) { return false; }
bool fs_remove_file(const char*) { return false; }
bool fs_replace_file(const char*, const char*) { return false; }
bool fs_rename_file(const char*, const char*) { return false; }
bool fs_copy_file(const char*, const char*) { return false; }
bool fs_write_file(const char*, const void*, size_t) { return false; }
bool fs_read_file(const char*, int64_t, std::string*) { return false; }
bool fs_list_directory(const char*, std::vector<FsDirEntry>*) { return false; }
void FsLockTraits::close(intptr_t) {}
FsLock fs_open_lock(const char*) { return FsLock(); }
bool fs_free_space(const char*, uint64_t*) { return false; }
bool fs_real_path(const char*, std::string*) { return false; }

}  // namespace kex
