// Downloaded packages reach the disk while they are staged.
//
// The chunk files of a package are written by the download and, from then on, only read
// by the install, whose volume sync after staging makes everything written so far durable.
// Left alone, the chunks stay in memory until that sync and the disk writes them while
// the install waits, after the disk was half idle during the staging. Starting their
// writeback once the last package has arrived lets the disk write them beside the
// staging, so that the sync finds little left.
#pragma once

#include <thread>
#include <vector>

#include "fs/parted_file.h"

namespace kex {

class PackageWriteback {
 public:
  PackageWriteback() = default;
  PackageWriteback(const PackageWriteback&) = delete;
  PackageWriteback& operator=(const PackageWriteback&) = delete;
  // Waits for the requests still being made (not for the writes themselves).
  ~PackageWriteback();

  // Starts the writeback of every part of the packages on a thread of its own, so that
  // the caller never waits on the disk's queue. Only a hint: nothing is reported, and
  // without a thread nothing happens.
  void start(const std::vector<PartedFile>& packages);

 private:
  std::vector<std::thread> threads_;
};

}  // namespace kex
