// The file-level update path: a channel that publishes the client as a manifest of shared
// files (schema 4) plus the platform package. Only the shared files that differ on disk
// travel, whole or in chunks, beside the platform package; everything finished stays in
// the download cache ("s4-stage", "s4-chunks" and the package's chunk files), so an
// interrupted update resumes where it stopped. The incremental install then switches the
// changed files and the platform package in, and deletes the shared files the release
// dropped, as one transaction.
#pragma once

#include <cstddef>
#include <string>

#include "net/progress_callback.h"
#include "session/update_session.h"

namespace kex {

// Runs the path for s->channel (schema 4, checked) in s->gameRoot with the download cache
// cache_dir, which exists. The caller holds ".launcher.lock" and has swept the cache.
// Returns 1 when the release is installed, or 0 with the message in err; the game
// directory is changed only by the install, so every earlier failure leaves it as it was.
// Runs on the calling thread; download and verification workers are joined before it
// returns.
int incremental_update_run(UpdateSession* s, const std::string& cache_dir, ProgressCallback progress, void* user,
                           char* err, size_t err_size);

}  // namespace kex
