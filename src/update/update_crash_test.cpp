// Runs a file-level update whose pieces partly come from the player's own files (one large
// file moved to another folder, another edited in place) with a fault at every file
// operation in turn, from planning through reuse, download and joining to the install's
// switch and the clean-up after it: the process ends there (a crash), the operation fails
// once, or it and every later one fail. Once an interrupted install is put back, the game
// directory always holds the old release or the new one byte for byte; the next update
// then finishes the new one, and no piece the player's disk holds is ever downloaded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "fs/fs_fault.h"
#include "fs/sha256.h"
#include "install/install_journal.h"
#include "net/http.h"
#include "update/patch_channel_fixture.h"
#include "support/digests.h"

namespace kex {
namespace {

namespace stdfs = std::filesystem;
using test::kPatchChunk;
using test::noise;
using test::PatchChannel;

using Files = std::map<std::string, std::string>;

const std::string kMovie = "Data/video/intro.bik";
const std::string kMoved = "Sound/movies/intro.bik";
const std::string kLarge = "Data/big/world.pak";

std::string route_of(const std::string& data) { return "/" + publisher::asset_path(test::sha256_hex(data)); }

enum class Release { kOld, kNew, kMixed };

// Which release the directory holds: all of its files byte for byte, and none of the
// files only the other one has.
Release release_in(const std::string& root, const Files& old_files, const Files& new_files) {
  auto holds = [&](const Files& want, const Files& other) {
    for (const auto& [rel, data] : want) {
      if (test::read_text(root + "/" + rel) != data) return false;
    }
    for (const auto& [rel, data] : other) {
      if (!want.count(rel) && stdfs::exists(root + "/" + rel)) return false;
    }
    return true;
  };
  if (holds(old_files, new_files)) return Release::kOld;
  if (holds(new_files, old_files)) return Release::kNew;
  return Release::kMixed;
}

class UpdateCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A few chunks each: every piece costs the loop its file operations.
    const std::string movie = noise(2 * kPatchChunk + 100, 31), large = noise(4 * kPatchChunk, 7);
    std::string edited = large;
    edited.replace(2 * kPatchChunk + 100, 200, noise(200, 33));
    old_files_ = ch_.publish(1, {{kMovie, movie}, {kLarge, large}});
    ASSERT_EQ(ch_.check(), "");
    ASSERT_EQ(ch_.update(), "");
    stdfs::copy(ch_.game(), pristine(), stdfs::copy_options::recursive);
    new_files_ = ch_.publish(2, {{kMovie, std::nullopt}, {kMoved, movie}, {kLarge, edited}});
    // Every chunk of the moved file and all but one of the edited one are on disk already.
    for (size_t at = 0; at < movie.size(); at += kPatchChunk) reused_.insert(route_of(movie.substr(at, kPatchChunk)));
    for (size_t at = 0; at < edited.size(); at += kPatchChunk) {
      if (at != 2 * kPatchChunk) reused_.insert(route_of(edited.substr(at, kPatchChunk)));
    }
    ASSERT_EQ(reused_.size(), 6u);
    count_fetches();  // release 1 brought them
  }

  std::string pristine() const { return ch_.dir.sub("pristine"); }
  std::string scratch() const { return ch_.dir.sub("scratch"); }

  void reset() {
    stdfs::remove_all(ch_.game());
    stdfs::copy(pristine(), ch_.game(), stdfs::copy_options::recursive);
    session_set_cancel(&ch_.session, false);
  }

  // The update in a child process that ends at the n-th file operation. True when the
  // fault fired; false when the update finished without reaching it.
  bool crash_update_at(uint64_t n) {
    // A connection kept alive across the fork would carry both processes' requests.
    http_release_thread_handles();
    const pid_t pid = fork();
    if (pid == 0) {
      fs_fault_arm(FsFaultMode::kExit, n);
      _exit(ch_.update().empty() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the update ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == kFsFaultExitStatus) return true;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "update without a fault failed";
    return false;
  }

  // What the directory holds once an interrupted install is put back, judged on a copy so
  // that the next update meets the journal itself.
  Release release_after_recovery() {
    stdfs::remove_all(scratch());
    stdfs::copy(ch_.game(), scratch(), stdfs::copy_options::recursive);
    const std::string tx = scratch() + "/" + kTransactionDirName;
    EXPECT_TRUE(journal_recover(scratch().c_str(), tx.c_str()));
    return release_in(scratch(), old_files_, new_files_);
  }

  // The next run of the launcher: a check, then the update it offers.
  void finish(const std::string& where) {
    session_set_cancel(&ch_.session, false);
    ASSERT_EQ(ch_.check(), "") << where;
    if (ch_.session.clientUpdateAvailable) {
      ASSERT_EQ(ch_.update(), "") << where;
    }
    EXPECT_EQ(release_in(ch_.game(), old_files_, new_files_), Release::kNew) << where;
  }

  void count_fetches() {
    for (const std::string& route : reused_) fetched_before_[route] = ch_.server.requests(route);
  }
  // None of the pieces the player's disk holds was requested since count_fetches.
  void expect_nothing_reused_was_fetched(const std::string& where) {
    for (const std::string& route : reused_) {
      EXPECT_EQ(ch_.server.requests(route), fetched_before_[route]) << where << ": " << route;
    }
  }

  PatchChannel ch_;
  Files old_files_, new_files_;
  std::set<std::string> reused_;  // channel paths of the pieces the player's disk holds
  std::map<std::string, int> fetched_before_;
};

TEST_F(UpdateCrashTest, EveryCrashPointEndsInOneReleaseAndTheNextUpdateFinishes) {
#if defined(__SANITIZE_ADDRESS__)
  // The update runs in a child forked from this process while the channel's server thread
  // runs; the address sanitizer's allocator has no fork handler, so a child can inherit its
  // lock held by that thread and hang. The plain build runs this loop.
  GTEST_SKIP() << "forks a threaded process; run by the build without the address sanitizer";
#endif
  uint64_t crashes = 0, pending = 0;
  for (uint64_t n = 1;; ++n) {
    reset();
    ASSERT_EQ(ch_.check(), "");
    const std::string where = "crash at " + std::to_string(n);
    if (!crash_update_at(n)) {
      EXPECT_EQ(release_in(ch_.game(), old_files_, new_files_), Release::kNew) << where;
      break;
    }
    ++crashes;
    if (stdfs::exists(ch_.game_file(kJournalRelPath))) ++pending;
    EXPECT_NE(release_after_recovery(), Release::kMixed) << where;
    finish(where);
    // Up to a crash every copy succeeded, and the pieces not copied yet were not fetched
    // yet either: no run ever asks for them.
    expect_nothing_reused_was_fetched(where);
  }
  std::printf("crash points: %llu, with the install pending: %llu\n", static_cast<unsigned long long>(crashes),
              static_cast<unsigned long long>(pending));
  EXPECT_GT(pending, 0u) << "no crash landed in the install's switch";
}

TEST_F(UpdateCrashTest, EveryFailedOperationEndsInOneReleaseAndTheNextUpdateFinishes) {
  for (FsFaultMode mode : {FsFaultMode::kFailOnce, FsFaultMode::kFailFrom}) {
    const bool persistent = mode == FsFaultMode::kFailFrom;
    uint64_t failures = 0;
    for (uint64_t n = 1;; ++n) {
      reset();
      ASSERT_EQ(ch_.check(), "");
      fs_fault_arm(mode, n);
      const std::string message = ch_.update();
      const bool fired = fs_fault_fired();
      fs_fault_disarm();
      const std::string where = std::string(persistent ? "failing from " : "failing once at ") + std::to_string(n);
      if (!fired) {
        EXPECT_EQ(message, "") << where;
        EXPECT_EQ(release_in(ch_.game(), old_files_, new_files_), Release::kNew) << where;
        break;
      }
      ++failures;
      EXPECT_NE(release_after_recovery(), Release::kMixed) << where << " (" << message << ")";
      // A copy the disk refused made its piece a download in the failed run; the next
      // run finds the pieces on disk again.
      count_fetches();
      finish(where);
      expect_nothing_reused_was_fetched(where);
    }
    std::printf("%s: %llu failing operations\n", persistent ? "fail from" : "fail once",
                static_cast<unsigned long long>(failures));
  }
}

}  // namespace
}  // namespace kex
