#include "fs/file_digest.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "support/digests.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::TempDir;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

// Lengths around the read block: a file that fills whole blocks ends only when a read
// answers zero bytes, every other one at its first short read.
TEST(FileDigest, RegularFilesOfTheExpectedLengthHashWhole) {
  TempDir t;
  for (size_t n : {size_t{0}, size_t{1}, size_t{2047}, size_t{65535}, size_t{65536}, size_t{65537},
                   size_t{3 * 65536}, size_t{200001}}) {
    SCOPED_TRACE(n);
    const std::string bytes = pattern(n);
    char name[32];
    std::snprintf(name, sizeof name, "f%zu", n);
    const std::string path = t.sub(name);
    ASSERT_TRUE(fs_write_file(path.c_str(), bytes.data(), bytes.size()));
    char hex[SHA256_HEX_SIZE] = "untouched";
    ASSERT_TRUE(sha256_hex_of_regular_file(path.c_str(), static_cast<int64_t>(n), hex));
    EXPECT_EQ(hex, test::sha256_hex(bytes));
    // Another expected length is a mismatch, never a digest of part of the file.
    for (int64_t other : {static_cast<int64_t>(n) - 1, static_cast<int64_t>(n) + 1}) {
      if (other < 0) continue;
      char miss[SHA256_HEX_SIZE] = "untouched";
      EXPECT_FALSE(sha256_hex_of_regular_file(path.c_str(), other, miss)) << other;
      EXPECT_STREQ(miss, "untouched");
    }
  }
}

#ifndef _WIN32
// Whatever sits under the name instead of a regular file fails at once; a FIFO without a
// writer must not hold the caller at the open.
TEST(FileDigest, AnythingButARegularFileFails) {
  TempDir t;
  const std::string bytes = "twelve bytes";
  ASSERT_TRUE(fs_write_file(t.sub("real").c_str(), bytes.data(), bytes.size()));
  ASSERT_EQ(::symlink(t.sub("real").c_str(), t.sub("link").c_str()), 0);
  ASSERT_TRUE(fs_make_dirs(t.sub("dir").c_str()));
  ASSERT_EQ(::mkfifo(t.sub("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "dir", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    char hex[SHA256_HEX_SIZE] = "untouched";
    for (int64_t size : {int64_t{0}, static_cast<int64_t>(bytes.size())}) {
      EXPECT_FALSE(sha256_hex_of_regular_file(t.sub(name).c_str(), size, hex));
    }
    EXPECT_STREQ(hex, "untouched");
  }
}
#endif

// Every file of a batch gets the outcome the one-file way gives it, whether it was queued
// or not: small and large files, empty ones, files of another length, and what is no file.
TEST(FileDigestBatch, EachFileEndsAsTheOneFileWayEndsIt) {
  TempDir t;
  struct Row {
    std::string name;
    std::string bytes;  // written as the file, unless the row makes something else
    int64_t size;       // the length asked for
  };
  std::vector<Row> rows;
  for (size_t n : {size_t{1}, size_t{2047}, size_t{65535}, size_t{65536}, size_t{200001}}) {
    char name[32];
    std::snprintf(name, sizeof name, "f%zu", n);
    rows.push_back({name, pattern(n), static_cast<int64_t>(n)});
  }
  rows.push_back({"empty", "", 0});
  rows.push_back({"shorter than asked", pattern(100), 101});
  rows.push_back({"longer than asked", pattern(100), 99});
  rows.push_back({"missing", "", 5});
  // Enough small files for several rounds of the queue and a full buffer.
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many%d", i);
    rows.push_back({name, pattern(static_cast<size_t>(3000 + i)), 3000 + i});
  }
  for (const Row& r : rows) {
    if (r.name != "missing") {
      ASSERT_TRUE(fs_write_file(t.sub(r.name).c_str(), r.bytes.data(), r.bytes.size()));
    }
  }
#ifndef _WIN32
  ASSERT_EQ(::symlink(t.sub("f2047").c_str(), t.sub("link").c_str()), 0);
  rows.push_back({"link", "", 2047});
  ASSERT_EQ(::mkfifo(t.sub("fifo").c_str(), 0600), 0);
  rows.push_back({"fifo", "", 0});
  rows.push_back({"fifo asked with a length", "", 4});
  ASSERT_TRUE(fs_make_dirs(t.sub("dir").c_str()));
  rows.push_back({"dir", "", 4096});
#endif

  for (bool use_queue : {true, false}) {
    FileDigestBatch batch(use_queue);
    if (use_queue && !batch.queued()) {
      std::printf("the kernel offers no queue here: the queued way is not tried\n");
      continue;
    }
    std::vector<std::string> paths;
    std::vector<FileDigestTask> tasks(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string name = rows[i].name.rfind("fifo", 0) == 0 ? "fifo" : rows[i].name;
      paths.push_back(t.sub(name));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      tasks[i].path = paths[i].c_str();
      tasks[i].size = rows[i].size;
    }
    batch.run(tasks.data(), static_cast<int>(tasks.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      SCOPED_TRACE(use_queue ? "queued" : "one by one");
      char want[SHA256_HEX_SIZE] = "";
      const bool ok = sha256_hex_of_regular_file(paths[i].c_str(), rows[i].size, want);
      EXPECT_EQ(ok, tasks[i].ok);
      if (ok) {
        EXPECT_STREQ(want, tasks[i].digest);
        EXPECT_EQ(test::sha256_hex(rows[i].bytes), tasks[i].digest);
      }
    }
    if (use_queue) {
      EXPECT_TRUE(batch.queued()) << "a refused file must not end the queue";
    }
  }
}

}  // namespace
}  // namespace kex
