// Checking and repairing an installed client release on a file-level channel (schema 4).
//
// The check hashes every shared file the release's manifest lists and compares its size
// and SHA-256 with the manifest's; the state cache is not trusted here, since a file can be
// damaged behind its recorded size and time. The repair is the file-level update with the
// installed release as its target and the damaged files counted as changed: what the disk
// still holds of a damaged file (its good pieces) is reused, the rest travels, and the
// install's transaction switches it in. The program package is installed again with it,
// from the download cache where its chunks stayed. Files the release does not list and the
// player's preserved files are never touched.
#pragma once

#include <cstddef>

#include "net/progress_callback.h"
#include "session/update_session.h"
#include "update/install_verify.h"

namespace kex {

// Checks s->gameRoot against the manifest of s->channel (schema 4, checked, the installed
// release). Holds ".launcher.lock" while it runs; the manifest is fetched into the download
// cache, and what an interrupted install left is put back first (as an update does).
// report->damaged lists, in manifest order, every file missing, of another size or with
// another digest, with its size as the bytes to fetch (0 when an earlier repair staged it
// already); report->fetchBytes adds the program package's bytes the cache does not hold.
// Returns false with the message in err when the check itself could not run. Runs on the
// calling thread; the hashing workers are joined before it returns.
bool file_level_verify(UpdateSession* s, VerifyReport* report, ProgressCallback progress, void* user, char* err,
                       size_t err_size);

// Fetches the files report names and the program package, and switches them in through the
// incremental install. Returns false with the message in err; the game directory is then
// as it was (or rolled back). Polls s->cancelRequested (cleared when the work begins).
bool file_level_repair(UpdateSession* s, const VerifyReport& report, ProgressCallback progress, void* user,
                       char* err, size_t err_size);

// The state cache's quick pass over the installed release (no network, no file read):
// every file the cache remembers that is gone or whose size or last-write time is not what
// it recorded, in cache order, with the recorded size as the bytes to fetch. Nothing when
// the cache is missing or unreadable. A file damaged behind its size and time is left to
// file_level_verify. Any thread.
void file_level_quick_check(const UpdateSession* s, VerifyReport* report);

}  // namespace kex
