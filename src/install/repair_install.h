// Switching repaired files into a client: entries of the release's packages, each taken
// from the bytes of its own record (zip_directory.h), replace the damaged or missing files
// in one transaction (install_journal.h), as a full install replaces the whole client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/error_buffer.h"
#include "install/install_progress.h"
#include "install/zip_directory.h"

namespace kex {

inline constexpr char kMsgBadRepairRecord[] = "受损文件的下载内容校验失败，请重试";

// One file to put back: the entry's name is the relative path it goes to.
struct RepairedFile {
  ZipDirEntry entry;
  std::vector<ByteSpan> record;  // the entry's local record, from its start
};

struct RepairInstallRequest {
  const char* game_root = nullptr;
  std::vector<RepairedFile> files;  // each path once
  const char* version = nullptr;    // the installed release, written into the install result
  const char* revision = nullptr;   // may be null or empty
  InstallProgressFn progress = nullptr;  // once per staged file
  void* progress_context = nullptr;
};

enum class RepairOutcome { kDone, kFailed, kBadRecord };

// Stages every file from its record (inflated, with its size and CRC-32 checked), then
// backs up the files there, journals and switches. kBadRecord (with kMsgBadRepairRecord in
// err) when a record does not give the entry's content: the client is unchanged, and the
// caller should fetch that record afresh. kFailed with the install's message otherwise;
// the client is then unchanged or rolled back, as for a full install. Holds ".update.lock"
// throughout; runs on the calling thread.
RepairOutcome install_repaired_files(const RepairInstallRequest& request, const ErrorBuffer& err);

}  // namespace kex
