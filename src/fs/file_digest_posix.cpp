#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/file_digest.h"
#include "fs/sha256_compress.h"

namespace kex {
namespace {

constexpr size_t kReadBlock = 65536;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool sha256_hex_of_regular_file(const char* path, int64_t expected_size, char* out) {
  if (path == nullptr || expected_size < 0) return false;
  // O_NONBLOCK: a FIFO put under the name must not hold the pass up at the open; it is
  // refused right after, as is everything but a regular file.
  int raw;
  do {
    raw = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  Fd fd(raw);
  if (fd.get() < 0) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != expected_size) return false;

  const Sha256CompressFn compress = sha256_compress_auto();
  Sha256Context ctx;
  sha256_init(&ctx);
  uint8_t block[kReadBlock];
  int64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    total += got;
    // A file that grew since the query is not the file that was looked at.
    if (total > expected_size) return false;
    sha256_update_with(compress, &ctx, block, static_cast<size_t>(got));
    // A regular file answers a read short only at its end; the read that would confirm it
    // with zero bytes is saved. A short read before the expected length (some network
    // file systems) goes on reading.
    if (static_cast<size_t>(got) < sizeof block && total == expected_size) break;
  }
  if (total != expected_size) return false;
  sha256_final_hex_with(compress, &ctx, out);
  return true;
}

}  // namespace kex
