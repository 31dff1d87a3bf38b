// SHA-256 streaming, buffer and file forms on top of the block compressions.

#include "fs/sha256.h"

#include <cstdio>
#include <cstring>

#include "fs/fs.h"
#include "fs/scoped_generic.h"
#include "fs/sha256_compress.h"

namespace kex {

namespace {

// The initial hash value: the first 32 bits of the fractional parts of the square roots
// of the first eight primes.
constexpr uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Read block of the file form; it lives on the stack of the call.
constexpr size_t kFileReadBlock = 65536;

}  // namespace

void sha256_init(Sha256Context* ctx) {
  std::memcpy(ctx->state, kInitialState, sizeof kInitialState);
  ctx->bitCount = 0;
  ctx->blockUsed = 0;
}

void sha256_update_with(Sha256CompressFn compress, Sha256Context* ctx, const void* data,
                        size_t count) {
  // count == 0 may come with a null pointer, which memcpy must never see.
  if (count == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);

  if (ctx->blockUsed > 0) {
    const size_t room = 64 - ctx->blockUsed;
    const size_t take = count < room ? count : room;
    std::memcpy(ctx->block + ctx->blockUsed, p, take);
    ctx->blockUsed += static_cast<uint32_t>(take);
    p += take;
    count -= take;
    if (ctx->blockUsed < 64) return;
    compress(ctx->state, ctx->block, 1);
    ctx->bitCount += 512;
    ctx->blockUsed = 0;
  }

  // Whole blocks straight from the caller's memory, in one call so the compression can
  // keep its state in registers across them.
  const size_t whole = count / 64;
  if (whole > 0) {
    compress(ctx->state, p, whole);
    ctx->bitCount += static_cast<uint64_t>(whole) * 512;
    p += whole * 64;
    count -= whole * 64;
  }

  if (count > 0) {
    std::memcpy(ctx->block, p, count);
    ctx->blockUsed = static_cast<uint32_t>(count);
  }
}

void sha256_final_hex_with(Sha256CompressFn compress, Sha256Context* ctx, char* out) {
  ctx->bitCount += uint64_t{ctx->blockUsed} * 8;
  const uint64_t bits = ctx->bitCount;

  // Padding: one 1 bit, zeros, and the message length as a 64-bit big-endian number in
  // the last 8 bytes. With more than 55 bytes buffered the length no longer fits and
  // takes a block of its own.
  uint32_t used = ctx->blockUsed;
  ctx->block[used++] = 0x80;
  if (used > 56) {
    std::memset(ctx->block + used, 0, 64 - used);
    compress(ctx->state, ctx->block, 1);
    used = 0;
  }
  std::memset(ctx->block + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) ctx->block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  compress(ctx->state, ctx->block, 1);
  ctx->blockUsed = 0;

  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    const uint32_t word = ctx->state[i];
    for (int j = 0; j < 8; ++j) out[8 * i + j] = kHexDigits[(word >> (28 - 4 * j)) & 0xf];
  }
  out[64] = '\0';
}

void sha256_hex_of_buffer_with(Sha256CompressFn compress, const void* data, size_t count,
                               char* out) {
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_update_with(compress, &ctx, data, count);
  sha256_final_hex_with(compress, &ctx, out);
}

void sha256_update(Sha256Context* ctx, const void* data, size_t count) {
  sha256_update_with(sha256_compress_auto(), ctx, data, count);
}

void sha256_final_hex(Sha256Context* ctx, char* out) {
  sha256_final_hex_with(sha256_compress_auto(), ctx, out);
}

void sha256_hex_of_buffer(const void* data, size_t count, char* out) {
  sha256_hex_of_buffer_with(sha256_compress_auto(), data, count, out);
}

bool sha256_hex_of_file(const char* path, char* out) {
  ScopedFile file(fs_open(path, "rb"));
  if (!file) return false;
  // Whole blocks go straight into the buffer below; a stream buffer would only cost an
  // allocation and a status query per file, which shows when thousands of small files
  // are hashed.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);

  Sha256Context ctx;
  sha256_init(&ctx);
  const Sha256CompressFn compress = sha256_compress_auto();
  uint8_t buffer[kFileReadBlock];
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    sha256_update_with(compress, &ctx, buffer, got);
    if (got < sizeof buffer) break;  // the end, or an error (told apart below)
  }
  // A short read ends the loop the same way on end of file and on an error; only the
  // error indicator tells a truncated digest from a whole one.
  if (std::ferror(file.get())) return false;
  file.reset();

  sha256_final_hex_with(compress, &ctx, out);
  return true;
}

}  // namespace kex
