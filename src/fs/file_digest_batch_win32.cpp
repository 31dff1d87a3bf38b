#include "fs/file_digest.h"

namespace kex {

// Windows has no queue of opens and reads that saves a call per file here: each file goes
// the one-file way.
struct FileDigestBatch::Queue {};

FileDigestBatch::FileDigestBatch(bool) {}
FileDigestBatch::~FileDigestBatch() = default;

void FileDigestBatch::run(FileDigestTask* tasks, int count) {
  for (int i = 0; i < count; ++i) {
    FileDigestTask& t = tasks[i];
    t.ok = sha256_hex_of_regular_file(t.path, t.size, t.digest);
  }
}

bool FileDigestBatch::queued() const { return false; }

}  // namespace kex
