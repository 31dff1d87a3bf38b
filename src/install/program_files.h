// The program files the last incremental install put into the game directory, remembered
// in the file state cache as an optional "program" member (an array of relative paths, as
// the platform package spelled them). Launchers that do not know the member ignore it and
// drop it when they rewrite the cache; a cache without it remembers no program file, and
// then no program file is ever deleted. Only what a platform package may write is taken
// from the document: a preserved file, a shared resource or one of the launcher's own
// files named there is ignored.
#pragma once

#include <string>
#include <vector>

namespace kex {

// The document's member name.
inline constexpr char kStateCacheProgramMember[] = "program";

// Reads the remembered program files from the state cache at cache_path. Empty when the
// document is missing, unreadable or has no usable member; invalid names are skipped.
std::vector<std::string> program_files_remembered(const std::string& cache_path);

}  // namespace kex
