// Reading a client directory the way the launcher will judge what comes out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kex::publisher {

struct ClientFile {
  std::string rel;      // '/'-separated path relative to the client directory
  std::string abs;      // path to read it from
  int64_t size = 0;
  int64_t mtime = 0;    // seconds since 1970-01-01 UTC
  uint32_t mode = 0;    // permission bits (07777)
  bool shared = false;  // under "Data/", "Map/", "Sound/" or "Localization/"
};

// Lines for the operator about things done on their behalf (files left out).
using NoticeFn = std::function<void(const std::string&)>;

// Lists every regular file below dir, sorted by path (byte order). Files the launcher
// never replaces (the player's own files, hidden names in the root) are left out and
// announced through notice. Fails on anything the launcher would refuse: unsafe names,
// names that are not UTF-8, links, other special files, and two names that differ only in
// ASCII letter case (one file on Windows). err names the offending path.
bool scan_client(const std::string& dir, const NoticeFn& notice, std::vector<ClientFile>* out,
                 std::string* err);

}  // namespace kex::publisher
