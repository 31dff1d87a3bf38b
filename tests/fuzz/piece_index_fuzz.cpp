// libFuzzer target for the piece index of a large shared file, which comes from the
// channel's hosts.
//
// Run: see tests/fuzz/CMakeLists.txt; seeds in tests/fuzz/piece_index_seeds, the magic in
// piece_index.dict.
//
// Besides memory safety the target checks what the fetching of pieces relies on: an
// accepted index is exactly what encoding its contents gives back, holds 1 to 16777216
// pieces of 1 to pieceSize bytes, and is accepted again against asset boundaries that fall
// on its piece boundaries and the sum of its sizes, and refused against any other total or
// a boundary inside a piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "update/piece_index.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kex::PieceIndex index;
  std::string err;
  if (!kex::piece_index_decode(data, size, -1, nullptr, &index, &err)) {
    check(index.sizes.empty() && index.sha.empty() && !err.empty());
    return 0;
  }
  check(kex::piece_index_encode(index) == std::string(reinterpret_cast<const char*>(data), size));
  check(!index.sizes.empty() && index.sizes.size() <= kex::PIECE_INDEX_MAX_COUNT && index.sha.size() == index.sizes.size());
  int64_t total = 0;
  std::vector<int64_t> assets;
  for (size_t i = 0; i < index.sizes.size(); ++i) {
    check(index.sizes[i] >= 1 && index.sizes[i] <= index.pieceSize);
    total += index.sizes[i];
    // Every third piece ends an asset, and the last one does.
    if (i % 3 == 0) assets.push_back(0);
    assets.back() += index.sizes[i];
  }
  kex::PieceIndex again;
  check(kex::piece_index_decode(data, size, total, &assets, &again, &err));
  check(!kex::piece_index_decode(data, size, total + 1, &assets, &again, &err));
  if (index.sizes.size() > 1 && index.sizes[0] > 1) {
    // A boundary one byte into the first piece.
    assets.front() -= 1;
    assets.insert(assets.begin(), 1);
    check(!kex::piece_index_decode(data, size, total, &assets, &again, &err));
  }
  return 0;
}
