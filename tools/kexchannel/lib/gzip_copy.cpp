#include "kexchannel/lib/gzip_copy.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

#include "net/gzip_inflate.h"

namespace kex::publisher {
namespace {

constexpr int kGzipWindow = 15 + 16;  // the largest window, gzip wrapper
constexpr int kMemLevel = 9;

struct Compare {
  const std::string& expected;
  size_t at = 0;
};

bool compare_block(const void* data, size_t n, void* user) {
  Compare* c = static_cast<Compare*>(user);
  if (n > c->expected.size() - c->at || std::memcmp(c->expected.data() + c->at, data, n) != 0) return false;
  c->at += n;
  return true;
}

}  // namespace

std::string gzip_best(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // Documents stay far below 4 GiB (the pointer caps what launchers accept).
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::bad_alloc();
  return out;
}

bool gzip_decodes_to(const std::string& gz, const std::string& expected) {
  GzipInflater inflater;
  Compare c{expected};
  return inflater.feed(gz.data(), gz.size(), compare_block, &c) == GzipInflater::Status::kOk && inflater.complete() &&
         c.at == expected.size();
}

}  // namespace kex::publisher
