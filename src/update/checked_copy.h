// Copying bytes of the player's own files into a staged file, checked as they go.
//
// Every stretch that is copied has a digest the manifest vouches for; the copy reads a
// block, hands it to a hashing thread and writes it while that thread hashes it, so the
// copy of a large archive costs about its reads and writes, not those plus a SHA-256 pass.
// The block is not reused before both are done with it: the digest is always that of the
// bytes written. Blocks are small enough to stay in the processor's cache between the read,
// the hash and the write. All file operations run on the calling thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/sha256.h"

namespace kex {

// One stretch to check: its size and its SHA-256 (32 raw bytes).
struct CheckedPart {
  int64_t size = 0;
  const std::array<uint8_t, 32>* sha = nullptr;
};

class CheckedCopy {
 public:
  CheckedCopy();
  ~CheckedCopy();
  CheckedCopy(const CheckedCopy&) = delete;
  CheckedCopy& operator=(const CheckedCopy&) = delete;

  // Reads the parts, back to back, from in at its position and writes them to out at its
  // position (out null: only checks them). True when every byte was read (and written) and
  // every part matches its digest. Stops early on the first failure it sees; what it wrote
  // then is junk for the caller to drop or overwrite.
  bool pass(std::FILE* in, std::FILE* out, const CheckedPart* parts, size_t count);

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };

  void hash_loop();
  void hash_block(const char* data, size_t size);
  bool start_thread();

  std::vector<Block> blocks_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
  bool threaded_ = false;
  bool stop_ = false;
  // Of the current pass: blocks handed over and blocks hashed.
  uint64_t submitted_ = 0;
  uint64_t hashed_ = 0;
  // The hashing thread's state for the current pass.
  const CheckedPart* parts_ = nullptr;
  size_t count_ = 0;
  size_t part_ = 0;
  int64_t left_ = 0;
  Sha256Context ctx_{};
  std::atomic<bool> bad_{false};  // set by whichever thread hashes
};

}  // namespace kex
