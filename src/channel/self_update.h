// The launcher replacing itself with the channel's launcher release.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/progress_callback.h"
#include "session/update_session.h"

namespace kex {

// Where the running launcher lives and where its download cache goes; the start-up
// knows both.
struct SelfUpdatePaths {
  std::string exe;        // full path of the running executable
  std::string cacheBase;  // the user's own cache folder (user_cache_directory)
};

// Downloads the launcher package into "<cacheBase>/KexLauncher-selfupdate-cache", checks
// the zip (exactly one program entry of the platform's name and a plausible size) and the
// extracted program, swaps the programs by renames (the running one becomes "<exe>.old")
// and, with relaunch, starts the new program with the same arguments plus
// "--no-self-update". Every failure after the swap began puts the old program back.
// Returns 1, or 0 with a message in err (emptied first). The caller ends the process
// after success. args is the running launcher's argument vector, program path first.
//
// What the cache holds decides what runs next, so the cache directory must be one only
// this user can change (refused otherwise, see private_cache_dir_prepare), a cached zip is
// never used (it is joined again from the chunks), and a cached chunk that has a published
// digest is hashed before it is taken.
int launcher_self_update(UpdateSession* s, const SelfUpdatePaths& paths, const std::vector<std::string>& args,
                         bool relaunch, ProgressCallback progress, void* user, char* err, size_t err_size);

// 1 when the directory of exe can take new files, else 0 with a message (when err is
// given). Creates and removes a probe file named after this process.
int launcher_dir_write_probe(const std::string& exe, char* err, size_t err_size);

// The argument vector of the relaunched program: exe, the old arguments after the
// program path, and "--no-self-update" unless it is among them already.
std::vector<std::string> relaunch_arguments(const std::string& exe, const std::vector<std::string>& args);

}  // namespace kex
