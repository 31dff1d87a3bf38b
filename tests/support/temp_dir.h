// A fresh directory for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace kex::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path without links on the way, no trailing separator.
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string sub(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes content to path, creating parent directories. Aborts the test run on failure.
void write_text(const std::string& path, std::string_view content);
// Whole content of a file, or "<missing>" when it cannot be read.
std::string read_text(const std::string& path);

}  // namespace kex::test
