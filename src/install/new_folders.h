// Which staged folders a first install (or a release that brings new folders) can move into
// the game directory whole: a folder the game directory has nothing at takes one rename
// instead of a rename per file and a mkdir per folder below it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kex {

// For each of paths (safe relative paths of files, '/' separators): the top-most folder on
// its way that is missing under root, or empty when every folder on its way is there (or
// one is something else than a folder: the file's own move reports that). Asks the file
// system about each folder once. A missing folder that another missing folder of the
// release equals when letter case is ignored is never moved whole: on a file system that
// ignores case the two are one folder, which a second move would find taken; nor is a
// folder with letters beyond ASCII.
std::vector<std::string> missing_top_folders(const std::string& root, const std::vector<std::string>& paths);

}  // namespace kex
