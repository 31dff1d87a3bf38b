/*
 * Compresses and decompresses whole strings with zlib in gzip framing (window bits 15 + 16).
 * gzip_text sizes its output by deflateBound, so a single Z_FINISH call finishes the stream.
 * gunzip_text decodes one member at a time and moves past the input each member used, so
 * concatenated gzip members decode to their texts joined in order.
 */
#include "support/gzip_text.h"

#include <zlib.h>

#include <stdexcept>

namespace kex::test {

std::string gzip_text(const std::string& text, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string gunzip_text(const std::string& gz) {
  std::string out;
  size_t at = 0;
  while (at < gz.size()) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + at));
    z.avail_in = static_cast<uInt>(gz.size() - at);
    int rc = Z_OK;
    char buf[16384];
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
      // With all input used up and no end of stream, inflate returns Z_BUF_ERROR; the loop stops,
      // rc is not Z_STREAM_END, and the check below throws on the cut-off member.
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    at += z.total_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("not whole gzip");
  }
  return out;
}

}  // namespace kex::test
