// The life of one download unit, and the records the download workers share.
//
// A parallel download (net/download_scheduler.h) breaks its files into units: whole files,
// and 4 MiB parts of large files that are fetched as byte ranges and joined afterwards. A
// unit is tried over the session's base URLs in a fixed rotation with back-off; a host that
// answers 403 or 404 is not asked again for that unit. A finished unit is verified and then
// committed by one rename. An idle worker may start a hedged duplicate of a straggling unit
// on another host; whichever copy commits first wins, the other ends and cleans up.
//
// Every failure that ends the whole download is recorded once with job_fail: the first
// message wins and every worker stops at its next check.
//
// Threads: up to twelve workers run download_work_item at once, at most two of them (the
// primary attempt and a hedged copy) on one unit. The fields marked atomic are shared
// without locks; queueLock and errorLock guard what their comments say. The job is owned by
// download_files, which joins every worker before it releases the job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/sha256.h"
#include "session/update_session.h"

namespace kex {

inline constexpr int64_t DOWNLOAD_PART_BYTES = 4194304;  // 4 MiB
inline constexpr int DOWNLOAD_MAX_WORKERS = 12;
inline constexpr size_t DOWNLOAD_ERROR_BYTES = 256;
inline constexpr int DOWNLOAD_PROBE_CACHE = 16;

struct SplitFile;

struct DownloadWorkItem {
  DownloadWorkItem() = default;
  DownloadWorkItem(const DownloadWorkItem&) = delete;
  DownloadWorkItem& operator=(const DownloadWorkItem&) = delete;

  const char* remotePath = nullptr;  // borrowed; the URL is "<base>/<remotePath>"
  std::string localPath;             // the requested file, or the part file
  int64_t size = 0;                  // bytes this unit must end up with
  char sha256[SHA256_HEX_SIZE] = {};  // expected digest, may be empty
  int32_t verify = 0;     // check the digest after the download (never for parts)
  int32_t packageChunk = 0;  // a package chunk: failures read as chunk failures, verified or not
  int32_t syncLater = 0;     // renamed into place without a directory flush (DownloadRequest)
  // A range the caller asked for (rangeStart..rangeEnd): never split, and a server that
  // cannot serve it ends the unit at once (rangeFailed) instead of being retried.
  int32_t remoteRange = 0;
  int32_t rangeOptional = 0;  // such an end leaves the rest of the job running
  std::atomic<int32_t> rangeFailed{0};
  int32_t done = 0;       // complete before the job started; never handed out
  int64_t rangeStart = 0;  // first byte in the remote file
  int64_t rangeEnd = -1;   // last byte, inclusive; -1 for whole files
  SplitFile* splitFile = nullptr;  // the file a part belongs to
  uint32_t partIndex = 0;
  std::atomic<int64_t> progress{0};      // bytes known to be on disk; only grows
  std::atomic<int32_t> hedgeStarted{0};  // at most one hedged copy per unit
  std::atomic<int32_t> baseIndex{0};     // base URL the primary attempt started with
  uint64_t startTime = 0;                // ms when handed out (under queueLock)
  std::atomic<int32_t> stop{0};     // one copy committed, or the split file was abandoned
  std::atomic<int32_t> claimed{0};  // set by the copy that commits
};

// A file fetched as parts. As a DownloadWorkItem it describes the whole file (range 0..-1,
// no splitFile), so that it can be handed out as one unit once its parts are abandoned.
struct SplitFile : DownloadWorkItem {
  std::vector<DownloadWorkItem*> parts;  // in order
  int32_t partCount = 0;
  std::atomic<int32_t> remainingParts{0};  // parts not yet on disk
  std::atomic<int32_t> failed{0};          // the server cannot serve ranges; parts abandoned
  std::atomic<int32_t> requeued{0};        // put on redoList (at most once)
  std::atomic<int32_t> assembling{0};      // final join started (at most once)

  // The join runs ahead while parts still download: each part that lands next in order is
  // appended to "<localPath>.pending" and hashed at once, so that little is left to do
  // when the last part lands. joinLock guards the fields below it; partsJoined is also
  // read without it.
  std::unique_ptr<std::atomic<int32_t>[]> partLanded;  // per part: on disk (set once)
  std::mutex joinLock;
  std::atomic<int32_t> partsJoined{0};
  std::FILE* joinOut = nullptr;  // the joined file while it grows
  Sha256Context joinHash{};
  bool joinDropped = false;  // the join failed or was given up; nothing is appended again

  ~SplitFile();
};

struct DownloadJob {
  explicit DownloadJob(UpdateSession* s) : session(s) {}
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  UpdateSession* session;

  std::unique_ptr<DownloadWorkItem[]> workItems;  // all units, in hand-out order
  int32_t workItemCount = 0;
  std::unique_ptr<SplitFile[]> splitFiles;
  int32_t splitFileCount = 0;

  std::mutex queueLock;  // guards the fields down to active
  int32_t nextWorkItem = 0;
  // Split files fetched again as one whole file. Room for every split file is reserved
  // before the workers start, so adding one never allocates.
  std::vector<SplitFile*> redoList;
  int32_t redoNext = 0;
  DownloadWorkItem* active[DOWNLOAD_MAX_WORKERS] = {};  // primaries running: hedge candidates

  struct ProbeEntry {
    std::string key;
    bool rangeSupported = false;
  };
  ProbeEntry probeCache[DOWNLOAD_PROBE_CACHE];
  int32_t probeCount = 0;

  std::atomic<int32_t> pendingFiles{0};    // whole and split files not finished yet
  std::atomic<int32_t> filesCompleted{0};  // files finished by the workers
  std::atomic<int64_t> progressBytes{0};   // sum of every unit's progress
  std::atomic<int64_t> bytesThisRun{0};    // bytes written during this call
  std::atomic<int32_t> preferredBase{0};   // base URL that most recently delivered a unit

  std::mutex errorLock;  // guards errorMessage; errorSet is written under it
  std::atomic<int32_t> errorSet{0};
  char errorMessage[DOWNLOAD_ERROR_BYTES] = {};

  // Wakes idle workers: set once when the last file finished or an error was recorded,
  // never cleared.
  std::mutex wakeLock;
  std::condition_variable wakeCv;
  bool wakeSet = false;
};

// Records message as the job's error unless one is recorded already, and wakes the idle
// workers. Any thread.
void job_fail(DownloadJob* job, const char* message);

// Wakes every idle worker for good.
void job_wake(DownloadJob* job);

// Raises unit's progress to bytesDone (clamped to 0..size) and adds the increase to the
// job's progressBytes. Reports at or below what is known add nothing, so resumed,
// restarted and hedged copies never count bytes twice. Any thread.
void work_item_add_progress(DownloadJob* job, DownloadWorkItem* unit, int64_t bytesDone);

// Runs the attempts of one unit: the primary attempt (hedge false) or a hedged copy. Returns
// 1 when this call committed the unit (its bytes are at localPath, verified when asked), 0
// otherwise. A primary records its failure with job_fail; a hedged copy never records one.
// When a part's server answers its range with the whole resource, a primary sets
// *rangeUnsupported (when given) to 1 and returns 0 without recording an error, unless the
// other copy has committed the part already; it takes the part's claim when it reports, so
// the part is never committed after its split file was given up. A remoteRange unit does
// the same for any answer that does not serve its range (200, 416, another Content-Range),
// with that result (DL_RANGE_IGNORED, 416, DL_BAD_CONTENT_RANGE) in place of the 1, and
// drops its ".pending" copy.
// A primary's ".pending" file stays for the next attempt or run, except when the unit was
// committed by the other copy or abandoned with its split file; a ".hedge" file never
// outlives the call.
int download_work_item(DownloadJob* job, DownloadWorkItem* unit, bool hedge, int32_t* rangeUnsupported);

// Records that part `index` of file is on disk, and appends to the joined file every part
// that is on disk and comes next in order, unless another thread is appending right now
// (that one takes this part too). 1, or 0 with the error recorded when the join failed
// (the joined file and the part files are then deleted, as split_file_assemble does).
int split_file_part_landed(DownloadJob* job, SplitFile* file, uint32_t index);

// Finishes the join of file into its localPath through "<localPath>.pending": appends the
// parts not joined yet, checks the length and (when file->verify and a digest are set) the
// digest, and commits it by rename. 1 on success, with the part files removed; 0 with the
// error recorded. A failed join removes the part files too (they are fetched again),
// except when only the final rename failed. Runs on one thread per file: the one that won
// `assembling`, once every part is on disk.
int split_file_assemble(DownloadJob* job, SplitFile* file);

// Ends the join of a file whose parts are given up: deletes what was joined, and nothing
// is appended afterwards.
void split_file_drop_join(SplitFile* file);

// Deletes every part file of file and its ".pending" sibling. Failures are ignored.
void split_file_remove_parts(SplitFile* file);

}  // namespace kex
