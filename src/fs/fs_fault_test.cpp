/*
 * Checks the fault seam that refuses chosen mutating file operations. It covers which counted
 * operation fails, that reads are not counted, that the exit mode ends the process first, and that
 * a chosen free-space figure replaces the real one until cleared.
 */
#include "fs/fs_fault.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fs/fs.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::TempDir;

// fs_remove_file on a missing file is one successful mutating operation.
std::string outcomes(const TempDir& dir, int n) {
  std::string out;
  // Position i holds '+' for a success or '-' for a refusal of the i-th counted operation.
  for (int i = 0; i < n; ++i) out += fs_remove_file(dir.sub("missing").c_str()) ? '+' : '-';
  return out;
}

// A failed expectation must not leave the seam armed for the next test.
class FsFaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fs_fault_disarm();
    fs_fault_clear_free_space();
  }
};

TEST_F(FsFaultTest, FailsTheChosenOperations) {
  TempDir dir;
  fs_fault_arm(FsFaultMode::kFailOnce, 3);
  // Only the third is refused, and counting goes on past it.
  EXPECT_EQ(outcomes(dir, 5), "++-++");
  EXPECT_TRUE(fs_fault_fired());
  EXPECT_EQ(fs_fault_operations(), 5u);

  fs_fault_arm(FsFaultMode::kFailFrom, 2);
  EXPECT_EQ(outcomes(dir, 4), "+---");

  // Reading does not count.
  fs_fault_disarm();
  test::write_text(dir.sub("f"), "x");
  fs_fault_arm(FsFaultMode::kFailOnce, 1);
  std::string text;
  EXPECT_TRUE(fs_read_file(dir.sub("f").c_str(), 10, &text));
  EXPECT_GE(fs_file_size(dir.sub("f").c_str()), 0);
  // Neither the read nor the size query was counted.
  EXPECT_EQ(fs_fault_operations(), 0u);
  EXPECT_FALSE(fs_write_file(dir.sub("f").c_str(), "y", 1));
  EXPECT_EQ(test::read_text(dir.sub("f")), "x");

  fs_fault_disarm();
  EXPECT_EQ(outcomes(dir, 2), "++");
}

TEST_F(FsFaultTest, EndsTheProcessBeforeTheOperation) {
  TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    fs_fault_arm(FsFaultMode::kExit, 2);
    fs_write_file(dir.sub("a").c_str(), "a", 1);  // several operations: the second ends it
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The seam ends the child with its own status before the second counted operation, so _exit(0)
  // is never reached and "a" is never written.
  EXPECT_EQ(WEXITSTATUS(status), kFsFaultExitStatus);
  EXPECT_EQ(fs_file_size(dir.sub("a").c_str()), -1);
}

TEST_F(FsFaultTest, ReportsAChosenFreeSpace) {
  TempDir dir;
  uint64_t free_bytes = 0;
  fs_fault_set_free_space(12345);
  ASSERT_TRUE(fs_free_space(dir.path().c_str(), &free_bytes));
  EXPECT_EQ(free_bytes, 12345u);
  fs_fault_clear_free_space();
  ASSERT_TRUE(fs_free_space(dir.path().c_str(), &free_bytes));
  // Once cleared, the real statvfs figure returns.
  EXPECT_NE(free_bytes, 12345u);
}

}  // namespace
}  // namespace kex
