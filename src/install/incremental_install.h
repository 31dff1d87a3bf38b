// The incremental install: an existing client becomes the next release when the update
// fetched only what changed. It takes the complete platform package (the program files,
// "Client.exe" among them), the changed shared resource files that the pipeline already
// assembled and verified in its own staging directory, the old shared files the release
// dropped, and the release's whole list of shared files.
//
// The inputs are validated against each other before anything is written: platform
// entries and changed shared files share one case-insensitive name space, every changed
// file must be one of the release's files and wait in the staging directory at the
// release's size, and a deletion may name neither a changed file nor any file of the
// release, except its old spelling when the release renamed it by letter case and the
// old name is a file of its own (where names differ by case). Program files that the last
// incremental install put there and the new platform package no longer ships are deleted
// too. A place that only deletions stand in is free: a file may become a folder of the
// same name and a folder a file. Then the platform package is staged, everything that will
// be replaced or deleted is backed up, and deletions, platform files and changed shared
// files switch in one transaction (install_transaction.h). The files under a folder the
// game directory does not have switch with that folder, in one rename listed in the journal
// as one change (new_folder_moves.h). The journal lists deletions first, so a rollback
// takes new files out of the way before it puts old ones back, and folders the deletions
// empty are removed. Before the commit every shared file of the
// release is checked on disk, and the file state cache is written: schema 4, one
// {"path","size","mtime","sha256"} object per release file, in list order, with size and
// last-write time read back from disk ("mtime" as decimal text of the Windows file time;
// for an unchanged file the caller checked, the time it was checked at) and the release's
// digest, then "program": the platform package's files (program_files.h). The cache and
// the install result are covered by the journal, so a rollback never leaves a cache that
// vouches for files of the release that was rolled back.
//
// Preserved user files and the launcher's own files are never replaced or deleted: every
// path from every input passes the path rules first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/parted_file.h"

#include "install/install_progress.h"
#include "install/net_config.h"
#include "install/shared_file_record.h"

namespace kex {

// The most shared files a release may list, and the most changed files or deletions one
// install takes (the state cache the deletions come from is no larger).
inline constexpr int32_t kMaxReleaseSharedFiles = 100000;

struct IncrementalInstallRequest {
  const char* game_root = nullptr;
  PartedFile platform_package;              // the platform zip, read where its parts lie
  const char* shared_stage_dir = nullptr;   // changed shared files by relative path, on
                                            // the game root's volume: they are moved in
  const char* const* changed_paths = nullptr;  // relative paths of the changed shared files
  int32_t changed_count = 0;
  const char* const* deletions = nullptr;   // relative paths of shared files to remove;
                                            // ones already gone are skipped, and so is
                                            // an old spelling that is one file with the
                                            // release's spelling
  int32_t deletion_count = 0;
  // After the commit, what is left of the staging directory (the folders the changed
  // files were moved out of) goes with the install's leftovers (leftover_removal.h): the
  // install's thread spends a few milliseconds on it at most, and the caller need not
  // remove it. Kept when the install fails.
  bool put_aside_stage_dir = false;
  const SharedFileRecord* shared_files = nullptr;  // every shared file of the release
  int32_t shared_file_count = 0;                   // 1 to kMaxReleaseSharedFiles
  const char* version = nullptr;            // 1 to 31 bytes, written into the install result
  const char* revision = nullptr;           // may be null or empty
  NetConfig net_config;                     // for the first-install configuration
  // Files total is the platform entries plus the changed paths plus the deletion
  // requests plus the program files deleted. Staging reports every platform entry (1 to
  // the platform entry count); the switch goes on counting changed files and deletions
  // and reports when the count is a multiple of 25 or reaches the total.
  InstallProgressFn progress = nullptr;
  void* progress_context = nullptr;
};

// Installs the release described by request into its game root. Returns true on success.
// On failure writes one message into err (err_size bytes, cut at a whole character) and
// returns false; the game directory is then unchanged, or was rolled back, or (only with
// the unfinished-recovery message) still holds the journal for the next recovery.
//
// The changed files are moved out of the staging directory by the switch; after a
// rollback they are gone from there and must be fetched again, except those under a folder
// that moved in whole: they are put back whenever the transaction's staging area still
// holds them once no journal is pending.
//
// When the install finds the journal of an interrupted install, it rolls that back and
// then refuses with kMsgInterruptedInstallRestored: what the caller decided to fetch was
// decided against a directory that the recovery has just changed, and installing it would
// mix releases and vouch for files in the cache that are not what it says.
//
// Runs on the calling thread; holds ".update.lock" throughout.
bool install_incremental(const IncrementalInstallRequest& request, char* err, size_t err_size);

// Puts back what an interrupted install left behind (its journal) under the install's
// lock, so that an update decides what to fetch against the directory it will install
// over; install_incremental then finds nothing to recover. True when nothing was pending
// or the recovery completed; false with the install's message (the directory is busy,
// the game is running, the recovery was refused). Calling thread.
bool install_recover_pending(const char* game_root, char* err, size_t err_size);

}  // namespace kex
