// Deterministic zip packages: the same files with the same contents, modes and times give
// the same bytes, so a package that did not change gives the same chunks again.
#pragma once

#include <string>
#include <vector>

#include "kexchannel/lib/client_scan.h"

namespace kex::publisher {

enum class ZipEntries {
  // Files whose start compresses are deflated, the others stored.
  kDeflateWhereItPays,
  // Every file stored: a file's bytes stand in the zip as they are, so a change to part of
  // a file changes only the chunks around it. A deflated stream differs from the first
  // changed byte to its end.
  kStored,
};

// Writes a zip holding exactly the given files, in the given order, each under its rel
// name, with its mode (as Unix external attributes) and modification time, compressed as
// entries says. The zip goes to zip_path, replacing what is there.
bool zip_write_package(const std::string& zip_path, const std::vector<ClientFile>& files, ZipEntries entries,
                       std::string* err);

}  // namespace kex::publisher
