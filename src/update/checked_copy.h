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

  // Copies many stretches in one stream: the hashing of one overlaps the reads and writes of
  // the next, where a pass per stretch would wait at its end for its last block's hash.
  // (*good)[k] tells whether every byte of segment k was read and written and every one of
  // its parts matches; a segment that fails leaves junk where it was written and the others
  // go on. Each segment is read from its own offset and written at its own offset of out.
  // True when every segment is good.
  struct Segment {
    std::FILE* in = nullptr;
    int64_t from = 0;  // offset in in
    int64_t at = 0;    // offset in out
    const CheckedPart* parts = nullptr;
    size_t count = 0;
  };
  bool run(const Segment* segments, size_t count, std::FILE* out, std::vector<char>* good);

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t segment = 0;
  };

  void hash_loop();
  void hash_block(size_t segment, const char* data, size_t size);
  // Closes the segment being hashed: its empty trailing parts, then its verdict.
  void close_segment();
  bool start_thread();
  // Reads and writes every segment, handing blocks to the hashing thread (or hashing them
  // here). Positions of in/out are set per segment unless keep_positions.
  bool stream(const Segment* segments, size_t count, std::FILE* out, bool keep_positions);

  std::vector<Block> blocks_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
  bool threaded_ = false;
  bool stop_ = false;
  // Of the current pass: blocks handed over and blocks hashed.
  uint64_t submitted_ = 0;
  uint64_t hashed_ = 0;
  // The hashing thread's state for the current pass: the segments, the one being hashed
  // (kNone before the first) and its place, and every segment's verdict.
  static constexpr size_t kNone = ~size_t{0};
  const Segment* segments_ = nullptr;
  size_t segment_ = kNone;
  bool segmentBad_ = false;
  size_t part_ = 0;
  int64_t left_ = 0;
  Sha256Context ctx_{};
  std::vector<char> verdicts_;
  // Set by the hashing side when the segment it hashes fails: the reader skips the rest
  // of that segment (segment + 1; 0 when none).
  std::atomic<size_t> failedSegment_{0};
};

}  // namespace kex
