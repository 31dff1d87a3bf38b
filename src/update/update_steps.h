// The steps of the file-level update path (incremental_update.h), in the order the path
// runs them: planning decides what changed, what an earlier run staged already and what
// must travel, and checks the space; reuse copies the wanted pieces the player's disk
// already holds into their staging places; fetching downloads the rest with the platform
// package's chunks; assembly joins large files from their chunks and finds the platform
// package's parts. Nothing here changes the game directory: the install's switch does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/parted_file.h"
#include "update/file_cut.h"
#include "net/download_scheduler.h"
#include "net/progress_callback.h"
#include "session/update_session.h"
#include "update/local_index.h"
#include "update/shared_manifest.h"
#include "update/state_cache.h"

namespace kex {

// The staging directories in the download cache: whole files as they will be switched in,
// and the chunks of large files until they are joined.
inline constexpr char kSharedStageDirName[] = "s4-stage";
inline constexpr char kSharedChunksDirName[] = "s4-chunks";

// One wanted piece: a whole shared file or one chunk of a large one, and where it is staged.
struct PlanItem {
  const char* remote = nullptr;  // channel path
  std::string local;             // staging place: the stage file or the chunk file
  int64_t size = 0;
  const char* sha256 = nullptr;
  size_t entry = 0;              // manifest position of the file
  int32_t chunk = -1;            // chunk position in the file, -1 for a whole file
  int64_t offset = 0;            // where the piece starts in the file
  bool present = false;          // copied into place from the player's own files: nothing travels
  int32_t build = -1;            // UpdateWork::builds position when it is built from pieces
  bool inStage = false;          // a chunk written by this run at its offset into the stage's pending file
};

// The old copy of a changed file (at its own path, or where it moved from), cut as the
// channel cuts: its chunks and pieces by digest.
struct OldCopy {
  size_t entry = 0;  // manifest position of the changed file
  std::string abs;
  FileCut cut;
};

// The piece index a changed file's entry published, as fetched and checked.
struct EntryPieces {
  size_t entry = 0;
  PieceIndex index;
};

// A stretch of a target built from pieces: pieces [first, first + count) of the file's
// index, copied from an old copy or fetched as one byte range of the target's asset.
struct PieceRun {
  size_t first = 0;
  size_t count = 0;
  int64_t size = 0;
  int64_t from = 0;    // offset in the old copy, or in the remote asset
  int32_t old = -1;    // UpdateWork::oldCopies position; -1 for bytes that travel
  std::string local;   // where the travelling bytes land
};

// A wanted piece (PlanItem) built from its old copy's pieces and byte ranges.
struct PieceBuild {
  size_t item = 0;    // UpdateWork::items position
  size_t pieces = 0;  // UpdateWork::entryPieces position
  std::vector<PieceRun> runs;
  int64_t travelBytes = 0;  // of the runs that travel
  // Its runs from old copies, written ahead into the stage's pending file while the ranges
  // travel (stage_file.h): -1 not written ahead, 0 one of them failed, 1 all checked in.
  int oldInStage = -1;
};

// A chunk that an old copy holds, copied into the stage's pending file at the chunk's
// offset while the rest travels (stage_file.h).
struct StageCopy {
  size_t item = 0;   // UpdateWork::items position
  std::string src;   // the old copy
  int64_t from = 0;  // the chunk's offset in src
};

// What the steps of one update share.
struct UpdateWork {
  std::string stageDir;
  std::string chunksDir;
  SharedFileManifest manifest;
  LocalIndexOutcome index;
  FileStateCache stateCache;             // as the index pass left it (seen flags set)
  std::vector<const char*> changedPaths; // every file the release changes, for the switch
  std::vector<PlanItem> items;           // pieces not yet staged, in manifest order
  int64_t changedBytes = 0;              // sizes of every changed file
  int64_t stagedBytes = 0;               // of those, staged by an earlier run
  int64_t reusedBytes = 0;               // pieces copied from the player's own files
  std::string cacheDir;                  // the game directory's download cache
  // A repair: the manifest paths to fetch whatever the index pass found (damage the state
  // cache cannot see), and nothing the release does not list is deleted. Null for an update.
  const std::vector<std::string>* repairPaths = nullptr;
  // Channels that publish their cut parameters: the cut old copies, the piece indexes
  // fetched, and the wanted pieces to build from them (set by reuse and piece planning).
  std::vector<OldCopy> oldCopies;
  std::vector<EntryPieces> entryPieces;
  std::vector<PieceBuild> builds;
  // Per manifest position: the pending file of the stage place that this run writes chunks
  // into (stage_file.h); empty when it could not be made.
  std::unordered_map<size_t, std::string> stagePending;
  // Chunks reuse found in old copies, present in the plan, copied by fetching.
  std::vector<StageCopy> stageCopies;
  int64_t indexBytes = 0;                // piece indexes fetched
  // Set by fetching: the platform package and the progress total.
  std::string platformZip;
  int64_t platformZipSize = -1;
  bool platformZipComplete = false;
  int64_t total = 1;
};

// err gets msg; returns 0.
int update_fail(char* err, size_t err_size, const char* msg);

// A file that holds the expected size and digest (finished by an earlier run, or copied).
bool update_holds_content(const std::string& path, int64_t size, const char* sha256);

// "<chunks>/<entry position>-<file digest>-<chunk position>.part": the file's digest in the
// name keeps chunks of an older version of the same file from passing for current ones.
bool update_chunk_file_name(const std::string& chunks_dir, size_t entry, const char* sha256, size_t chunk,
                            std::string* out);

// Planning: puts back what an interrupted install left, loads the manifest, runs the local
// index, decides what changed and what is staged, checks the free space, creates the
// staging directories and the empty files, and lists the pieces to stage in w->items.
int update_plan(UpdateSession* s, const std::string& cache_dir, ProgressCallback progress, void* user,
                UpdateWork* w, char* err, size_t err_size);

// A repair's planning, after the index pass: the paths of w->repairPaths need an update,
// and the remembered files the release no longer lists stay where they are.
void update_mark_repairs(UpdateWork* w);

// Reuse: stages every wanted piece that a file of the game directory already holds (by
// digest), checked as it is copied; a piece that does not check out stays for fetching.
// A chunk bound for its stage's pending file is only planned here (w->stageCopies):
// fetching copies it, checked, while the byte ranges travel.
// On a channel that publishes its cut parameters it also cuts the old copies of changed
// files (w->oldCopies) for the piece planning.
// Never fails: a piece not reused only costs its download.
void update_reuse(const UpdateSession* s, UpdateWork* w, const ProgressSink& sink);

// Piece planning: fetches the piece indexes of the changed files whose old copy was cut,
// and of the changed large files without one, whose cut is then kept for the next patch
// (an index that cannot be fetched or does not check out only costs bytes), and plans, for
// every wanted piece not yet staged, which of its pieces the old copy holds and which byte
// ranges travel. Returns 0 only when the session was cancelled.
int update_pieces_plan(UpdateSession* s, UpdateWork* w, ProgressCallback progress, void* user, char* err,
                       size_t err_size);

// For fetching: the byte ranges the builds still need (a range an earlier run finished and
// that checks out is not asked again), and *ready_bytes the bytes of those finished.
void update_pieces_requests(UpdateWork* w, std::vector<DownloadRequest>* out, int64_t* ready_bytes);

// Builds every planned piece from the old copies and the fetched ranges, checking every
// piece as it is copied and the result against its digest. A build that does not check out
// leaves its wanted piece to be fetched whole; its bytes are returned (added to what
// travels). The ranges' files are removed either way.
int64_t update_pieces_build(UpdateWork* w);

// After a successful install: remembers the cuts of the installed files the launcher
// learned (its piece indexes, its chunks) and forgets those of files no longer listed.
void update_pieces_remember(const UpdateWork& w);

// Fetching: downloads the byte ranges of the piece builds while the old copies' bytes are
// written into the stage beside them, builds the pieces, then downloads the pieces not
// yet present (a planned copy that did not check out among them) and the platform
// package's chunks (unless an earlier run joined its zip), and sets the progress total.
int update_fetch(UpdateSession* s, const std::string& cache_dir, UpdateWork* w, ProgressCallback progress,
                 void* user, char* err, size_t err_size);

// Assembly: joins every changed large file from its chunks into the stage, and finds the
// platform package's parts into *platform_package.
int update_assemble(UpdateSession* s, const std::string& cache_dir, UpdateWork* w, const ProgressSink& sink,
                    PartedFile* platform_package, char* err, size_t err_size);

// Every step and the install, with w as the caller prepared it (empty, or a repair's
// paths). As incremental_update_run, without its out-of-memory boundary.
int update_run_steps(UpdateSession* s, const std::string& cache_dir, UpdateWork* w, ProgressCallback progress,
                     void* user, char* err, size_t err_size);

}  // namespace kex
