// Which shared files of a manifest are already right on disk.
//
// The index pass asks the file system for the size and time of every manifest file (in
// blocks, on the calling thread and one helper, decided in manifest order). A
// file the state cache vouches for (same size and time as remembered, and the manifest
// still publishes the remembered digest) is accepted without reading it; a missing file
// or one of another size needs an update without reading it; every other file is hashed
// by up to four verification workers. The outcome says, per manifest entry, whether it
// needs an update (SharedFileEntry::needsUpdate) and what size the local file has, and
// lists the remembered files the manifest no longer has: the incremental install deletes
// those.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/progress_callback.h"
#include "session/update_session.h"
#include "update/shared_manifest.h"
#include "update/state_cache.h"

namespace kex {

inline constexpr int VERIFY_MAX_WORKERS = 4;

struct ObsoleteFile {
  std::string path;  // as the state cache remembered it
  int64_t size = 0;  // current size on disk
};

struct LocalIndexOutcome {
  std::vector<int64_t> localSizes;     // per manifest entry; -1 when there is no regular file
  std::vector<int64_t> localTimes;     // per manifest entry: the last-write time the size and
                                       // the verdict were taken at (0 when there is no file)
  int32_t resolvedCount = 0;           // entries decided without hashing
  std::vector<ObsoleteFile> obsolete;  // remembered, no longer listed, still on disk; also
                                       // the old spelling of a file the manifest now
                                       // spells otherwise (letter case only), when that
                                       // is a file of its own beside the new name
};

// What the verification workers of one index pass share. Each worker claims candidates
// one at a time through nextIndex and writes only the verified bytes of those it claimed.
struct VerifyJob {
  const UpdateSession* updateSession = nullptr;
  const std::vector<SharedFileEntry>* entries = nullptr;
  const int32_t* candidates = nullptr;  // manifest positions to hash, in manifest order
  int32_t candidateCount = 0;
  uint8_t* verified = nullptr;          // one byte per manifest entry
  uint8_t* unsafe = nullptr;            // when set, one byte per manifest entry: the path
                                        // breaks the rules or leads through a link (for
                                        // the check that has no attribute pass before it)
  std::atomic<int32_t> nextIndex{0};
  std::atomic<int32_t> doneCount{0};
};

// The thread routine of a verification worker: hashes claimed candidates until none is
// left or the session's cancel flag is set (the candidate claimed then stays unverified and
// uncounted). A file that cannot be joined, opened or read counts as not matching; with
// job->unsafe set, one whose path cannot be joined or ends in a link is also marked there.
int verify_worker(VerifyJob* job);

// Decides needsUpdate for every entry of manifest (in manifest order) against the files
// under s->gameRoot and fills *out. cache may be null or empty (nothing remembered); its
// entries' seen flags are set for the paths the manifest lists. Progress, when progress is
// not null, goes out as stage 1: every 250 files while indexing ("正在索引本地资源 (i/n)…")
// and about every 80 ms while hashing ("正在校验本地资源 (v/n)…").
//
// Returns 1, or 0 with the message in err: "更新已取消" when s->cancelRequested is set
// during the pass or the hashing, "共享资源本地路径不安全" when a manifest path leads
// through a link below the game root, "内存不足". Nothing on disk is changed. Runs on the
// calling thread, one helper and at most four workers, all ended when it returns.
int local_index_scan(const UpdateSession* s, SharedFileManifest* manifest, FileStateCache* cache,
                     ProgressCallback progress, void* user, LocalIndexOutcome* out, char* err, size_t err_size);

// The player's check of the installed files: decides needsUpdate for every entry of
// manifest by hashing the file under s->gameRoot, with no state cache and no attribute pass
// before it (the hashing's own query of the open file gives its kind and size). Progress,
// when progress is not null, goes out as stage 1 about every 80 ms
// ("正在校验本地资源 (v/n)…"). Returns 1, or 0 with the message in err: "更新已取消" when
// s->cancelRequested is set, "共享资源本地路径不安全" when a manifest path leads through a
// link below the game root or is one, "内存不足". Nothing on disk is changed. Runs on the
// calling thread and at most four workers, all ended when it returns.
int local_verify_scan(const UpdateSession* s, SharedFileManifest* manifest, ProgressCallback progress, void* user,
                      char* err, size_t err_size);

}  // namespace kex
