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
#include <vector>

#include "fs/parted_file.h"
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

// Reuse: stages every wanted piece that a file of the game directory already holds (by
// digest), checked as it is copied; a piece that does not check out stays for fetching.
// Never fails: a piece not reused only costs its download.
void update_reuse(const UpdateSession* s, UpdateWork* w, const ProgressSink& sink);

// Fetching: downloads the pieces not yet present and the platform package's chunks (unless
// an earlier run joined its zip), and sets the progress total.
int update_fetch(UpdateSession* s, const std::string& cache_dir, UpdateWork* w, ProgressCallback progress,
                 void* user, char* err, size_t err_size);

// Assembly: joins every changed large file from its chunks into the stage, and finds the
// platform package's parts into *platform_package.
int update_assemble(UpdateSession* s, const std::string& cache_dir, UpdateWork* w, const ProgressSink& sink,
                    PartedFile* platform_package, char* err, size_t err_size);

}  // namespace kex
