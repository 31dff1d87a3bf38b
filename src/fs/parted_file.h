// A file kept in parts: files that, read one after another in their order, hold its
// bytes. The download cache keeps a package so (its chunks), and the installs read it so,
// without joining the parts into one file first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kex {

struct FilePart {
  std::string path;
  int64_t bytes = 0;  // what the part must hold; a file of another size is not this part
};

struct PartedFile {
  // The whole file's own path. It names the file in messages and need not exist.
  std::string path;
  // In order; one file may stand in several places.
  std::vector<FilePart> parts;

  // True when the file is simply the one file at path.
  bool whole() const { return parts.size() == 1 && parts[0].path == path; }
};

}  // namespace kex
