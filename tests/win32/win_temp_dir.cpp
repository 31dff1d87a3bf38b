// Temporary directories of the Windows test programs (the header is the one the Linux
// tests use), made with std::filesystem under the user's temporary folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/temp_dir.h"

namespace kex::test {

namespace stdfs = std::filesystem;

// Tries up to 100 random names under the temporary folder. create_directory returns false for a
// name that already exists, so a collision only costs another attempt; after 100 the program
// aborts.
TempDir::TempDir() {
  std::random_device rd;
  const stdfs::path base = stdfs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path p = base / ("kex-test-" + std::to_string(rd()));
    std::error_code ec;
    if (stdfs::create_directory(p, ec)) {
      // The canonical path is kept as UTF-8 bytes, which sub extends and u8path turns back into a
      // path.
      const std::u8string u = stdfs::canonical(p, ec).u8string();
      path_.assign(reinterpret_cast<const char*>(u.data()), u.size());
      return;
    }
  }
  std::fputs("cannot create a temporary directory\n", stderr);
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go into ec, so the destructor never throws.
  stdfs::remove_all(stdfs::u8path(path_), ec);
}

// Joins with a backslash; a rel holding '/' gives mixed separators, which Windows path calls
// accept.
std::string TempDir::sub(std::string_view rel) const { return path_ + "\\" + std::string(rel); }

void write_text(const std::string& path, std::string_view content) {
  const stdfs::path p = stdfs::u8path(path);
  std::error_code ec;
  // Parents are made first, so a nested path such as dir + "/Bin/engine.dll" can be written in one
  // call.
  stdfs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::string read_text(const std::string& path) {
  std::ifstream in(stdfs::u8path(path), std::ios::binary);
  // A missing file reads as "<missing>", not as an empty string, so tests can tell an absent file
  // from an empty one.
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kex::test
