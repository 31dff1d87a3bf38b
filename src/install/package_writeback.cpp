#include "install/package_writeback.h"

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "fs/fs.h"

namespace kex {

PackageWriteback::~PackageWriteback() {
  for (std::thread& t : threads_) t.join();
}

void PackageWriteback::start(const std::vector<PartedFile>& packages) {
  try {
    std::vector<std::string> paths;
    for (const PartedFile& package : packages) {
      // One file may stand in several places in a row: its writeback is asked for once.
      for (const FilePart& part : package.parts) {
        if (paths.empty() || paths.back() != part.path) paths.push_back(part.path);
      }
    }
    threads_.emplace_back([paths = std::move(paths)] {
      for (const std::string& path : paths) fs_start_file_flush(path.c_str());
    });
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
}

}  // namespace kex
