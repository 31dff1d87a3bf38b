#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fs/fs.h"

namespace kex::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kextest-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolve links so that path rules, which refuse links on the way, accept the root.
  char* real = realpath(tmpl.c_str(), nullptr);
  if (!real) throw std::runtime_error("realpath failed");
  path_ = real;
  free(real);
}

TempDir::~TempDir() {
  // Tests may leave read-only directories behind; the removal copes with them.
  fs_remove_tree(path_.c_str());
}

std::string TempDir::sub(std::string_view rel) const {
  std::string p = path_;
  p += '/';
  p += rel;
  return p;
}

void write_text(const std::string& path, std::string_view content) {
  if (!fs_make_parent_dirs(path.c_str())) throw std::runtime_error("mkdir failed: " + path);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("write failed: " + path);
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kex::test
