// Places an install frees before it fills them: a release may turn a file into a folder
// of the same name or a folder into a file, and the file (or the files of the folder) it
// replaces are the launcher's own, on the install's deletion list. Such a place counts as
// free when it is checked, and the switch empties it before the new file takes the name.
// Nothing here ever removes a file: only folders left without any file below them go.
#pragma once

#include <string>

#include "fs/path_rules.h"
#include "install/install_transaction.h"

namespace kex {

// Whether what path_check_file_target reported at where (a relative path) is only in
// the way of a file until the install's deletions (leaving, relative paths) are done: a
// file on the way that is being deleted, or a folder in the file's place that holds
// nothing but files being deleted and folders. Only reads.
bool place_vacated_by(const std::string& root, PathTarget verdict, const std::string& where,
                      const CaseInsensitivePaths& leaving);

// Removes dir when it is a folder with no file anywhere below it (folders only). True when
// nothing is left at dir afterwards, false when it holds a file, a link or anything else,
// or cannot be removed.
bool remove_folder_without_files(const std::string& dir);

// After the file at root_path (joined under root) went: removes its folder and the
// folders above it that are now empty, up to the root. Best effort.
void remove_emptied_folders(const std::string& root, const std::string& root_path);

}  // namespace kex
