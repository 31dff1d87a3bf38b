// Checking an installed client release against its channel file by file, and repairing only
// what is damaged. File-level channels compare size and SHA-256 with the manifest; package
// channels compare size and CRC-32 with the packages' zip directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/progress_callback.h"
#include "session/update_session.h"

namespace kex {

// One file of the installed release that is missing or differs from the channel.
struct DamagedFile {
  std::string path;        // relative to the game root, '/' separated
  int64_t fetchBytes = 0;  // what repairing this file will download
};

struct VerifyReport {
  std::vector<DamagedFile> damaged;
  int64_t fetchBytes = 0;  // total to download for the repair (shared pieces counted once)
};

// Package channels: checks every file the installed release's packages list. Returns false with
// a message in err when the check itself could not run (network, channel); a damaged
// installation is a successful check with a non-empty report.
bool package_channel_verify(UpdateSession* s, VerifyReport* report, ProgressCallback progress, void* user,
                            char* err, size_t err_size);

// Package channels: fetches what the report names and switches it in through the install
// transaction. Returns false with a message in err.
bool package_channel_repair(UpdateSession* s, const VerifyReport& report, ProgressCallback progress, void* user,
                            char* err, size_t err_size);

}  // namespace kex
