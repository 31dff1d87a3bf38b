// Deterministic zip packages: the same files with the same contents, modes and times give
// the same bytes, so a package that did not change gives the same chunks again.
#pragma once

#include <string>
#include <vector>

#include "kexchannel/lib/client_scan.h"

namespace kex::publisher {

// Writes a zip holding exactly the given files, in the given order, each under its rel
// name, with its mode (as Unix external attributes) and modification time. Files whose
// start does not compress are stored rather than deflated. The zip goes to zip_path,
// replacing what is there.
bool zip_write_package(const std::string& zip_path, const std::vector<ClientFile>& files, std::string* err);

}  // namespace kex::publisher
