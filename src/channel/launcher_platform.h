// Which launcher package of the channel belongs to this build. The game client's package
// is always "win-x64" with "Client.exe"; the launcher's depends on the platform it runs on.
#pragma once

#include <string>

namespace kex {

const char* launcher_platform_key();  // "linux-x64" here, "win-x64" on Windows
const char* launcher_entry_point();   // "KexLauncher" here, "KexLauncher.exe" on Windows

}  // namespace kex

namespace kex {

// Identifier of the running process, for names that must not collide between two
// launchers in one directory.
unsigned long launcher_process_id();

}  // namespace kex

namespace kex {

// What the self-update found at its cache directory.
enum class CacheDirStatus {
  kReady,         // a directory only this user can change
  kCannotCreate,  // missing and could not be made, or something else than a directory
  kNotPrivate,    // a link, owned by another account, or writable by others
};

// Makes dir ready to hold what the self-update will run: creates it when missing (its
// parents as needed, dir itself readable and writable by this user alone) and checks it.
// A directory another account owns or can write into is never used as it is: what is
// already in it may be theirs. POSIX: owner is the effective user, no group or other write
// bit, and the path itself is not a symbolic link. Windows: the owner and the ACL of the
// folder are checked the same way; a missing folder is made with a protected ACL of its
// own (this user, the system, the administrators), so extra entries of the parent never
// reach it, and a folder of this user's that others may write into is removed with what
// it holds and made anew that way; only a folder that cannot be had so is refused.
CacheDirStatus private_cache_dir_prepare(const std::string& dir);

}  // namespace kex

namespace kex {

// How launcher_swap_in ended.
enum class LauncherSwap {
  kDone,         // the new program is at exe, the one that was there is old_file
  kOldNotKept,   // the program at exe could not be kept as old_file; exe is untouched
  kNewNotPlaced, // the new program could not take the name; the old one is at exe again
};

// Puts the verified program new_file at exe and keeps the one that was there as old_file
// (a leftover old_file is removed first). new_file is removed after either failure.
// POSIX: a program is at exe at every moment: old_file becomes a second name of it (a
// hard link, or a copy where links cannot be made), then one rename puts new_file over
// exe. Windows: a running program can be renamed but not replaced, so exe becomes
// old_file and new_file becomes exe in two renames with nothing in between; a start of
// old_file after a crash between them puts a program back at exe
// (selfupdate_interrupted_swap_repair).
LauncherSwap launcher_swap_in(const std::string& exe, const std::string& new_file, const std::string& old_file);

}  // namespace kex
