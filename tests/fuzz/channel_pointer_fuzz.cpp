// libFuzzer target for the channel pointer: the document every launcher downloads first,
// from hosts it does not control.
//
// Build (clang only; the libraries are instrumented through the flags):
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DKEX_BUILD_FUZZ=ON \
//     -DKEX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
//     -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
//   cmake --build build/fuzz --target channel_pointer_fuzz
// Run from the seeds in tests/fuzz/channel_pointer_seeds:
//   mkdir -p /tmp/pointer-corpus && build/fuzz/tests/fuzz/channel_pointer_fuzz \
//     -max_total_time=180 /tmp/pointer-corpus tests/fuzz/channel_pointer_seeds
//
// The first byte chooses whether self-update is disabled; the rest is the document.
// Besides memory safety the target checks the record's invariants: a failed check
// leaves no release behind, a successful one holds chunk lists that match their counts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "channel/channel_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static kex::UpdateSession s;
  s = kex::UpdateSession{};
  std::snprintf(s.gameRoot, sizeof s.gameRoot, "/nonexistent/kex-fuzz-root");
  s.selfUpdateDisabled = data[0] & 1;
  char err[512];
  int ok = kex::channel_apply_pointer(&s, reinterpret_cast<const char*>(data + 1), size - 1, err, sizeof err);
  const kex::ChannelPointer& c = s.channel;
  if (!ok && (c.schema != 0 || c.platformPackage.chunkCount != 0 || c.hasLauncherPackage)) std::abort();
  if (ok && c.clientReleaseValid) {
    if (c.platformPackage.chunks.size() != c.platformPackage.chunkCount) std::abort();
    if (c.schema != 4 && (c.sharedPackageCount < 1 || c.sharedPackageCount > 16)) std::abort();
  }
  return 0;
}
