// libFuzzer target for the channel pointer: the document every launcher downloads first,
// from hosts it does not control.
//
// Run: see tests/fuzz/CMakeLists.txt; seeds in tests/fuzz/channel_pointer_seeds, and
// channel_pointer.dict holds the member names (cJSON itself is not instrumented, so the
// fuzzer cannot learn them from it).
//
// The first byte chooses whether self-update is disabled (bit 0) and whether the rest is
// read as the pointer or as its signature document (bit 1), which comes from the same hosts.
// Besides memory safety the target checks the record's invariants: a failed check
// leaves no release behind, a successful one holds chunk lists that match their counts.
// The pointer is read in place (json/json_scan.h), which must accept exactly the texts
// cJSON accepts: every input is parsed both ways. A signature document that is accepted must
// come out of the publisher's writer as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "channel/channel_check.h"
#include "channel/channel_signature.h"
#include "json/json_doc.h"
#include "json/json_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 2) {
    kex::ChannelSignature sig;
    const char* doc = reinterpret_cast<const char*>(data + 1);
    if (kex::channel_signature_parse(doc, size - 1, &sig) != kex::SignatureParse::kOk) return 0;
    const std::string again = kex::channel_signature_document(sig);
    kex::ChannelSignature back;
    if (kex::channel_signature_parse(again.data(), again.size(), &back) != kex::SignatureParse::kOk ||
        kex::channel_signature_signed_text(back) != kex::channel_signature_signed_text(sig) ||
        back.signature != sig.signature) {
      std::abort();
    }
    return 0;
  }
  static kex::UpdateSession s;
  s = kex::UpdateSession{};
  std::snprintf(s.gameRoot, sizeof s.gameRoot, "/nonexistent/kex-fuzz-root");
  s.selfUpdateDisabled = data[0] & 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  kex::JsonText scan(text, size - 1);
  if (scan.parse() != (kex::json_parse(text, size - 1) != nullptr)) std::abort();
  char err[512];
  int ok = kex::channel_apply_pointer(&s, text, size - 1, err, sizeof err);
  const kex::ChannelPointer& c = s.channel;
  if (!ok && (c.schema != 0 || c.platformPackage.chunkCount != 0 || c.hasLauncherPackage)) std::abort();
  if (ok && c.clientReleaseValid) {
    if (c.platformPackage.chunks.size() != c.platformPackage.chunkCount) std::abort();
    if (c.schema != 4 && (c.sharedPackageCount < 1 || c.sharedPackageCount > 16)) std::abort();
  }
  return 0;
}
