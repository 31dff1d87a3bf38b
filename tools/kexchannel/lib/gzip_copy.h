// The compressed copy a channel keeps beside a document that launchers may fetch
// compressed ("<document>.gz"). Web servers that serve precompressed files send it as the
// document with "Content-Encoding: gzip"; launchers check the decoded bytes against the
// document's published length and digest, so the copy needs no entry of its own.
#pragma once

#include <string>

namespace kex::publisher {

inline constexpr char kGzipSuffix[] = ".gz";

// The gzip form of text at the best compression, without a file name or time in its
// header: the same text always gives the same bytes, so the copy is stored by content like
// the document. Throws std::bad_alloc when memory runs out.
std::string gzip_best(const std::string& text);

// True when gz decodes to exactly expected (and nothing beyond it: decoding stops as
// soon as it would pass expected's length).
bool gzip_decodes_to(const std::string& gz, const std::string& expected);

}  // namespace kex::publisher
