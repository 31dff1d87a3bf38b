// What the signature check of a channel costs a launcher per check: reading the signature
// document and verifying it (key import, canonical text, SHA-256, ECDSA P-256), by the
// platform's own library (libcrypto here, CNG in the Windows program).
//
// Usage: signature_bench [ROUNDS]   (default 2000). Prints microseconds per check, the
// median of 5 runs of ROUNDS checks each. Plain C++ timing, so the same file also builds
// for Windows against the windows preset's libraries (the bench tree is not part of that
// build): x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Isrc bench/signature_bench.cpp
// build/windows/src/channel/libkex_channel.a build/windows/src/json/libkex_json.a
// build/windows/src/fs/libkex_fs.a build/windows/_deps/prefix/lib/libcjson.a -lbcrypt -static
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "channel/channel_signature.h"

namespace {

// A document signed once by kexchannel, and its key.
constexpr char kKey[] = "kex-p256:BNo6r6/0NR9FFwSFD5CEguOetCJEfHwzdu3l52CrYpY6AyQNaJTZABEN0+bL47spwHYzOCM4ynhTmiwe9Te3Ldg=";
constexpr char kDoc[] =
    R"({"format":"kex-channel-signature-1","algorithm":"ecdsa-p256-sha256","keyId":"c617d58d70eff6cf",)"
    R"("pointerSha256":"bb157861a164e35cdde9d726b0af9ce2765a8f530c35d9e45732b94ee65e9557","sequence":1797482287,)"
    R"("signedAt":"2026-12-17T04:38:07Z","expiresAt":"2026-12-17T16:38:07Z",)"
    R"("signature":"2l50XB72T0Z6C4cdcDqTnd5MZnPWA7F3Ik8oqGWJlK0SXxGh0cXkBRwGlsbsWvkbeU8ENlVuN7/cb29oiIszJw=="})";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (rounds < 1) return 64;
  const std::string doc = kDoc;
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    int good = 0;
    for (int i = 0; i < rounds; ++i) {
      kex::ChannelSignature sig;
      std::string point;
      if (kex::channel_signature_parse(doc.data(), doc.size(), &sig) == kex::SignatureParse::kOk &&
          kex::public_key_parse(kKey, &point) && kex::channel_signature_verify(sig, point)) {
        ++good;
      }
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    if (good != rounds) {
      std::fprintf(stderr, "signature_bench: a check failed\n");
      return 1;
    }
    runs.push_back(took.count() / rounds);
  }
  std::sort(runs.begin(), runs.end());
  std::printf("signature check: %.1f us per check (median of 5 x %d; fastest %.1f, slowest %.1f)\n", runs[2], rounds,
              runs[0], runs[4]);
  return 0;
}
