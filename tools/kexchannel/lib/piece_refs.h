// The piece indexes a shared-files manifest names, as verify and prune need them.
//
// The launcher's manifest reader keeps only what every launcher needs; the "pieces" member
// of an entry is optional, so it is read here from the document itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kex::publisher {

struct PieceRef {
  bool present = false;  // the entry has a "pieces" member
  bool wellFormed = false;  // ...an object with a channel path under simple/assets/ ending
                            // ".pieces", a digest and a byte count
  std::string file;      // as named, even when not well formed (empty when not a string)
  std::string sha256;
  int64_t bytes = -1;
};

// One per element of the document's "files" array, in order; empty when the text is not
// a manifest.
std::vector<PieceRef> manifest_piece_refs(const std::string& text);

}  // namespace kex::publisher
