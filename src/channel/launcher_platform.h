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
// A directory another account owns or can write into is refused, never repaired: what is
// already in it may be theirs. POSIX: owner is the effective user, no group or other write
// bit, and the path itself is not a symbolic link. Windows: the owner and the ACL of the
// folder are checked the same way.
CacheDirStatus private_cache_dir_prepare(const std::string& dir);

}  // namespace kex
