// Removal of what installs leave in their transaction directory: the staging area (empty
// after a first install, whose folders moved whole) and the backups of the files an update
// replaced, which can be most of a client.
//
// Nothing there is needed once the journal is gone, so none of it is removed on the
// install's way. The directory is renamed aside under a trash name in the game root
// (".native-update-trash-N": one rename), a few entries are removed at once (a small
// tree is then gone before the install returns), and a worker thread of the process
// removes the rest while the program runs. The game is startable from the commit.
//
// Two launchers never remove one trash: each trash holds a lock file ("removing.lock"),
// taken before the directory is renamed aside (still under the game directory's own lock)
// and held until everything else of it is gone. Another launcher, or a later install of
// this one, skips a trash whose lock is held.
//
// Crash story: every state a kill can leave is one the next install's begin clears.
//  - Killed before the journal is removed: the journal rolls the install back (as ever).
//  - Killed after the commit, before the rename aside: ".native-update" is there without a
//    journal; begin recovers nothing, renames it aside and removes it like any trash.
//  - Killed after the rename, or while the worker removes (the process ends, the program
//    quits: the worker stops between two files): a trash without a lock holder; begin
//    finds it by its name and removes it.
// The staging area of the next install is always a fresh ".native-update": a half-removed
// tree is never read, and nothing of a trash is ever restored.
#pragma once

#include <string>

#include "fs/fs.h"

namespace kex {

// The names of trash directories in the game root start with this.
inline constexpr char kTrashDirPrefix[] = ".native-update-trash-";
// The lock file inside a trash.
inline constexpr char kTrashLockName[] = "removing.lock";

// Takes dir off the game directory: a transaction directory under root whose journal is
// gone, or an update's staging directory (on root's volume) once the install committed.
// Locks it, renames it aside, removes a few entries at once and hands the rest to the
// worker. Where the rename cannot be made, dir is removed where it is, at once. True when
// nothing of it remains at its own name. The caller holds the game directory's lock.
bool leftovers_put_aside(const std::string& root, const std::string& dir);

// Hands every trash directory in root that no one is removing to the worker (a few
// entries of each are removed at once). For the start of an install.
void leftovers_collect(const std::string& root);

// Waits until the worker has removed everything handed to it. For tests and benchmarks,
// which look at or remove the game directory afterwards; the program never waits.
void leftovers_wait();

}  // namespace kex
