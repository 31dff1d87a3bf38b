// libFuzzer target for the program-image version parser, which reads "Client.exe" files
// that anyone may have put into a game directory.
//
// Run: see tests/fuzz/CMakeLists.txt. The seeds are the test builder's images, well-formed
// and every broken variant, written at build time into build/fuzz/tests/fuzz/pe_version_corpus.
//
// Besides memory safety (address and undefined-behaviour sanitizers), the target checks
// that the parser leaves its output alone when it refuses an image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "install/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t sentinel[4] = {0xA5A5, 0x5A5A, 0xA5A5, 0x5A5A};
  uint16_t out[4] = {sentinel[0], sentinel[1], sentinel[2], sentinel[3]};
  if (!kex::pe_read_fixed_file_version(data, size, out)) {
    for (int i = 0; i < 4; ++i) {
      if (out[i] != sentinel[i]) std::abort();
    }
  }
  return 0;
}
