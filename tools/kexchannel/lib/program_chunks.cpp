#include "kexchannel/lib/program_chunks.h"

namespace kex::publisher {

int64_t program_chunk_size_for(int64_t n, int64_t ceiling) {
  // Content-defined cuts average about half the chunk size.
  constexpr int64_t kSmallest = 128 * 1024;
  constexpr int64_t kAboutChunks = 500;
  int64_t size = kSmallest;
  while (size < ceiling && n / (size / 2) > kAboutChunks) size *= 2;
  return size < ceiling ? size : ceiling;
}

}  // namespace kex::publisher
