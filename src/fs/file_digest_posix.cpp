#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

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

// Reading a file the game has not touched for a day makes the file system write its
// access time: with 100,000 small files that costs more than the reads. A file of another
// owner refuses O_NOATIME (EPERM); once one did, the process stops asking for it.
std::atomic<bool> g_noatime_refused{false};

int open_for_digest(const char* path) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (;;) {
    const bool noatime = !g_noatime_refused.load(std::memory_order_relaxed);
    const int fd = ::open(path, kFlags | (noatime ? O_NOATIME : 0));
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EPERM && noatime) {
      g_noatime_refused.store(true, std::memory_order_relaxed);
      continue;
    }
    return -1;
  }
}

}  // namespace

bool sha256_hex_of_regular_file(const char* path, int64_t expected_size, char* out) {
  if (path == nullptr || expected_size < 0) return false;
  // O_NONBLOCK: a FIFO put under the name must not hold the pass up at the open; it is
  // refused right after, as is everything but a regular file.
  Fd fd(open_for_digest(path));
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
