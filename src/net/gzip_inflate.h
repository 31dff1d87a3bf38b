// Streamed decoding of a gzip body, as it arrives, in bounded memory.
//
// The transports use it for bodies sent with "Content-Encoding: gzip". Concatenated gzip
// members decode as one body, which is what the format allows a sender to produce.
#pragma once

#include <cstddef>
#include <memory>

namespace kex {

class GzipInflater {
 public:
  // Receives each decoded block, n > 0; false stops the decoding (feed returns kStopped).
  using Output = bool (*)(const void* data, size_t n, void* user);

  enum class Status { kOk, kStopped, kCorrupt, kNoMemory };

  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Decodes the next n encoded bytes, handing every decoded block to out before it
  // returns. After anything but kOk the inflater is spent: later calls repeat the status.
  Status feed(const void* data, size_t n, Output out, void* user);

  // True when the encoded bytes fed so far end exactly at the end of a gzip member: a
  // body that ends anywhere else was cut short.
  bool complete() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kex
