// What the update channel offers, as recorded by the update check.
//
// The fixed-size text fields mirror the limits the channel formats allow; the heap parts
// (chunk lists, notes) are ordinary containers released when the record is reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kex {

inline constexpr int MAX_SHARED_PACKAGES = 16;

struct PackageChunk {
  char file[256] = {};    // channel-relative path of the chunk
  int64_t bytes = 0;
  char sha256[65] = {};   // hex digest in either case, or empty when the channel gave none
};

struct PackageEntry {
  int64_t bytes = 0;
  int64_t installBytes = 0;
  uint32_t chunkCount = 0;
  std::vector<PackageChunk> chunks;  // in document order
};

struct SharedPackageSlot {
  char id[32] = {};
  PackageEntry entry;
};

struct ChannelPointer {
  int32_t schema = 0;  // 2, 3 or 4; 0 when no client release is recorded
  char version[32] = {};
  char revision[16] = {};
  char title[256] = {};
  int32_t noteCount = 0;
  std::vector<std::string> notes;
  SharedPackageSlot sharedPackages[MAX_SHARED_PACKAGES];
  int32_t sharedPackageCount = 0;
  char manifestPath[256] = {};
  int64_t manifestBytes = 0;
  char manifestSha256[65] = {};
  uint32_t manifestFileCount = 0;
  int64_t manifestTotalBytes = 0;
  int32_t hasSharedFiles = 0;
  PackageEntry platformPackage;
  char launcherVersion[32] = {};
  PackageEntry launcherPackage;
  int32_t hasLauncherPackage = 0;
  int32_t checkCompleted = 0;
  int32_t clientReleaseValid = 0;
};

}  // namespace kex
