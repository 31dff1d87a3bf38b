// The digest of a file that must be a regular file of a known length, for passes that
// check many small files against a release.
#pragma once

#include <cstdint>
#include <memory>

#include "fs/sha256.h"

namespace kex {

// Hashes the regular file at path, which must hold exactly expected_size bytes. The final
// component is never followed: a link there fails, as do anything that is not a regular
// file, a file of another length, and a file that cannot be opened or read. On success
// out holds the lowercase hex digest; on failure it is untouched.
//
// Costs one open, one attribute query of the open file, the reads and one close: no second
// walk of the path and no stream buffer, which shows when 100,000 files of a few KiB are
// checked. Thread-safe; each call uses its own descriptor and a stack block.
bool sha256_hex_of_regular_file(const char* path, int64_t expected_size, char* out);

// One file of a FileDigestBatch run.
struct FileDigestTask {
  const char* path = nullptr;         // as for sha256_hex_of_regular_file
  int64_t size = 0;                   // the length the file must have
  char digest[SHA256_HEX_SIZE] = {};  // the lowercase hex digest, when ok
  bool ok = false;
};

// Hashes many small files, each with the outcome sha256_hex_of_regular_file gives it. On
// Linux the opens, reads and closes of the files up to kQueuedFileMax bytes go to the kernel
// together, up to kQueueSlots files at a time (io_uring), where the kernel offers that: one
// system call for many files instead of four per file. Such a file is read with one more
// byte asked for than it must have, so a short answer of exactly its length proves its
// end; a file of another length, one that cannot be opened (a link, a missing file) and
// whatever the queue could not settle are done again the one-file way. An empty file is
// always done the one-file way, since only its attribute query tells a regular empty file
// from a pipe or a device that reads back as empty. Elsewhere, or where the kernel refuses
// the queue, every file goes the one-file way.
//
// Not thread-safe: one per thread, made on the thread that runs it (the queue is set up for
// a single submitter). Holds a queue and a buffer of kQueueBytes.
class FileDigestBatch {
 public:
  static constexpr int kQueueSlots = 32;
  static constexpr int64_t kQueuedFileMax = 65535;
  static constexpr size_t kQueueBytes = 256 * 1024;

  // use_queue false: every file the one-file way (for comparisons).
  explicit FileDigestBatch(bool use_queue = true);
  ~FileDigestBatch();
  FileDigestBatch(const FileDigestBatch&) = delete;
  FileDigestBatch& operator=(const FileDigestBatch&) = delete;

  // Settles every task: ok and digest as sha256_hex_of_regular_file would set them.
  void run(FileDigestTask* tasks, int count);

  // Whether the files go to the kernel together (false after the kernel refused the queue).
  bool queued() const;

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
};

}  // namespace kex
