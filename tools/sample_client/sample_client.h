// A sample game client for demos, benchmarks and end-to-end tests: "Client.exe" with a
// version resource, program files beside it, and shared files under Data/, Map/, Sound/
// and Localization/, of a chosen total size and file count.
//
// The output depends only on the options: the same options give the same names, bytes
// and modification times on every run. Releases after the first are derived from the one
// before by changing, removing and adding a fraction of the files, so release 2 shares
// most of its files with release 1, as a real update does.
#pragma once

#include <cstdint>
#include <string>

namespace kex::sample {

struct SampleOptions {
  int64_t totalBytes = 64 * 1024 * 1024;  // all files together, roughly (the sizes are drawn, then scaled)
  int32_t fileCount = 200;                // including Client.exe
  uint64_t seed = 1;
  int32_t release = 1;                    // 1, 2, ...: each release after the first changes...
  double changeFraction = 0.1;            // ...this fraction of the files of the one before
  std::string version;                    // Client.exe's file version; empty: "1.0.<release>"
  // Adds files of a player's own (Kex2Config.ini, UserData/, Data/UserData/) that a
  // publisher must leave out.
  bool playerFiles = false;
};

// Writes the client into dir, which must not exist or be empty. False with err otherwise
// or on a write failure.
bool write_sample_client(const std::string& dir, const SampleOptions& options, std::string* err);

}  // namespace kex::sample
