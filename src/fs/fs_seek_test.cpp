// fs_seek on both platforms: the same test is built into the Linux and the Windows tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fs/fs.h"
#include "fs/scoped_generic.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::TempDir;

// A package kept as one zip of several GiB is read at offsets that a 32-bit long
// cannot hold.
TEST(FsSeek, SeekReachesOffsetsPastFourGiB) {
  TempDir dir;
  const std::string path = dir.sub("big");
  const int64_t beyond = (int64_t{4} << 30) + 7;
  {
    ScopedFile f(fs_open(path.c_str(), "wb"));
    ASSERT_TRUE(f);
    ASSERT_TRUE(fs_seek(f.get(), beyond));
    ASSERT_EQ(1u, std::fwrite("k", 1, 1, f.get()));
  }
  EXPECT_EQ(beyond + 1, fs_file_size(path.c_str()));
  ScopedFile f(fs_open(path.c_str(), "rb"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(fs_seek(f.get(), beyond));
  EXPECT_EQ('k', std::fgetc(f.get()));
  ASSERT_TRUE(fs_seek(f.get(), 0));
  EXPECT_EQ(0, std::fgetc(f.get()));
  EXPECT_FALSE(fs_seek(f.get(), -1));
}

}  // namespace
}  // namespace kex
