// Checking a channel tree the way launchers will read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kex::publisher {

struct VerifyResult {
  std::vector<std::string> problems;  // one line each; empty when the channel is sound
  int64_t filesChecked = 0;           // chunks, assets and manifests read and hashed
  int64_t bytesChecked = 0;
};

// Applies the launcher's rules to the pointer and the shared-files manifest, and checks
// that every chunk, asset and manifest they name is in the tree with the published size
// and digest. Reads only.
void verify_channel(const std::string& channel_dir, VerifyResult* result);

}  // namespace kex::publisher
