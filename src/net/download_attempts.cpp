#include "net/download_attempts.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/scoped_generic.h"
#include "net/download_file.h"
#include "net/net_messages.h"

namespace kex {
namespace {

constexpr size_t kTempNameLimit = 2080;  // a temporary name must be shorter than this
constexpr size_t kUrlLimit = 1024;
constexpr int kRounds = 3;  // every base URL is tried up to three times per unit
constexpr int64_t kFirstBackoffMs = 500;
constexpr int64_t kLaterBackoffMs = 1500;
constexpr auto kBackoffSlice = std::chrono::milliseconds(50);
constexpr size_t kJoinBlock = 131072;

bool digest_equal(const char* a, const char* b) {
  size_t n = std::strlen(a);
  if (n != std::strlen(b)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

struct CallbackContext {
  DownloadJob* job;
  DownloadWorkItem* unit;
};

void on_unit_progress(int64_t done, int64_t, double, void* data) {
  auto* c = static_cast<CallbackContext*>(data);
  work_item_add_progress(c->job, c->unit, done);
}

void on_unit_written(int64_t count, void* data) {
  if (count <= 0) return;
  static_cast<CallbackContext*>(data)->job->bytesThisRun.fetch_add(count, std::memory_order_relaxed);
}

// Renames a finished copy into place, flushing the directory unless the caller syncs later.
bool commit_rename(const DownloadWorkItem* w, const std::string& from, const std::string& to) {
  return w->syncLater ? fs_rename_file(from.c_str(), to.c_str()) : fs_replace_file(from.c_str(), to.c_str());
}

bool split_failed(const DownloadWorkItem* w) {
  return w->splitFile != nullptr && w->splitFile->failed.load() != 0;
}

// Why the attempts of a unit must end now, checked before each attempt and after waits.
bool must_stop(DownloadJob* job, DownloadWorkItem* w) {
  return job->errorSet.load() != 0 || session_cancel_requested(job->session) || w->stop.load() != 0 ||
         w->claimed.load() != 0 || split_failed(w);
}

// Waits ms in short slices, ending early when the session or the unit is told to stop.
void back_off(DownloadJob* job, DownloadWorkItem* w, int64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (session_cancel_requested(job->session) || w->stop.load() != 0) return;
    std::this_thread::sleep_for(kBackoffSlice);
  }
}

}  // namespace

void job_wake(DownloadJob* job) {
  {
    std::lock_guard<std::mutex> lock(job->wakeLock);
    job->wakeSet = true;
  }
  job->wakeCv.notify_all();
}

void job_fail(DownloadJob* job, const char* message) {
  {
    std::lock_guard<std::mutex> lock(job->errorLock);
    if (job->errorSet.load() == 0) {
      std::snprintf(job->errorMessage, sizeof job->errorMessage, "%s", message);
      job->errorSet.store(1);
    }
  }
  job_wake(job);
}

void work_item_add_progress(DownloadJob* job, DownloadWorkItem* unit, int64_t bytesDone) {
  if (bytesDone < 0) bytesDone = 0;
  if (bytesDone > unit->size) bytesDone = unit->size;
  int64_t known = unit->progress.load();
  while (bytesDone > known) {
    if (unit->progress.compare_exchange_weak(known, bytesDone)) {
      job->progressBytes.fetch_add(bytesDone - known);
      return;
    }
  }
}

int download_work_item(DownloadJob* job, DownloadWorkItem* w, bool hedge, int32_t* rangeUnsupported) {
  if (rangeUnsupported) *rangeUnsupported = 0;
  const UpdateSession* session = job->session;

  const char* suffix = hedge ? ".hedge" : ".pending";
  if (w->localPath.size() + std::strlen(suffix) >= kTempNameLimit) {
    if (!hedge) job_fail(job, kMsgDownloadCachePathTooLong);
    return 0;
  }
  const std::string temp = w->localPath + suffix;

  int c = session->baseUrlCount;
  if (c > MAX_BASE_URLS) c = MAX_BASE_URLS;
  if (c <= 0) {
    if (!hedge) job_fail(job, kMsgNoBaseUrl);
    return 0;
  }

  int start;
  if (!hedge || c == 1) {
    start = job->preferredBase.load();
    if (start < 0 || start >= c) start = 0;
    if (!hedge) w->baseIndex.store(start);
  } else {
    // The duplicate starts on another host than the primary.
    start = w->baseIndex.load();
    start = start >= 0 && start < c ? (start + 1) % c : 0;
  }

  // What happens to this copy's temporary file when it ends without committing. A primary
  // keeps its resumable copy unless nobody will ever resume it: the other copy committed
  // the unit, or its split file was abandoned and the parts are fetched again as one file.
  auto drop_temp = [&] {
    if (hedge || w->claimed.load() != 0 || split_failed(w)) fs_remove_file(temp.c_str());
  };

  bool dead[MAX_BASE_URLS] = {};
  const int attempts = kRounds * c;
  int last_failed_base = -1;  // -1: no attempt has failed yet
  int last_status = 0;
  int backoffs = 0;
  CallbackContext context{job, w};
  char url[kUrlLimit];

  for (int k = 0; k < attempts; ++k) {
    const int e = (start + k) % c;
    if (must_stop(job, w)) {
      drop_temp();
      return 0;
    }
    if (dead[e]) continue;

    if (last_failed_base >= 0 && (k >= c || e == last_failed_base)) {
      back_off(job, w, backoffs == 0 ? kFirstBackoffMs : kLaterBackoffMs);
      ++backoffs;
      if (must_stop(job, w)) {
        drop_temp();
        return 0;
      }
    }

    // The slow check makes room for a faster host; the last usable attempt runs without it.
    bool slow_check = hedge;
    for (int later = k + 1; !slow_check && later < attempts; ++later) {
      if (!dead[(start + later) % c]) slow_check = true;
    }

    const int written = std::snprintf(url, sizeof url, "%s/%s", session->baseUrls[e],
                                      w->remotePath != nullptr ? w->remotePath : "");
    if (written < 0 || static_cast<size_t>(written) >= sizeof url) {
      if (!hedge) job_fail(job, kMsgDownloadUrlTooLong);
      drop_temp();
      return 0;
    }

    DownloadOptions options;
    options.rangeStart = w->rangeStart;
    options.rangeEnd = w->rangeEnd;
    options.abortIfSlow = slow_check ? 1 : 0;
    options.computeSha256 = w->verify;
    options.tempSuffix = suffix;
    options.leaveInTemp = 1;
    options.onBytesWritten = on_unit_written;
    options.onBytesWrittenData = &context;
    options.stopFlag = &w->stop;
    const int32_t r = download_to_file(url, w->localPath.c_str(), w->size, on_unit_progress, &context,
                                       &job->session->cancelRequested, &options);

    if (r == DL_OK) {
      bool good = true;
      if (w->verify && w->sha256[0] != '\0') {
        char digest[SHA256_HEX_SIZE] = {};
        if (options.sha256Out[0] != '\0') {
          std::memcpy(digest, options.sha256Out, sizeof digest);
        } else if (!sha256_hex_of_file(temp.c_str(), digest)) {
          digest[0] = '\0';
        }
        good = digest[0] != '\0' && digest_equal(digest, w->sha256);
      }
      if (good) {
        // Commit: exactly one of the two copies gets past the claim.
        if (split_failed(w)) {
          fs_remove_file(temp.c_str());
          return 0;
        }
        int32_t expected = 0;
        if (!w->claimed.compare_exchange_strong(expected, 1)) {
          fs_remove_file(temp.c_str());
          return 0;
        }
        w->stop.store(1);  // the other copy ends at its next block
        if (fs_make_parent_dirs(w->localPath.c_str()) &&
            commit_rename(w, temp, w->localPath)) {
          if (!hedge) job->preferredBase.store(e);
          return 1;
        }
        fs_remove_file(temp.c_str());
        job_fail(job, kMsgDownloadCommitFailed);
        return 0;
      }
      fs_remove_file(temp.c_str());
      last_failed_base = e;
      last_status = DL_DIGEST_MISMATCH;
      continue;
    }
    const bool range_refused =
        w->remoteRange ? r == DL_RANGE_IGNORED || r == DL_BAD_CONTENT_RANGE || r == 416 : r == DL_RANGE_IGNORED;
    if (range_refused && (w->splitFile != nullptr || w->remoteRange)) {
      fs_remove_file(temp.c_str());
      // The split file is given up only for a part nobody has committed: taking the claim
      // keeps the other copy from committing it afterwards, and when that copy has
      // committed it already, the part is on disk and its file may be joining right now.
      int32_t unclaimed = 0;
      if (!hedge && rangeUnsupported && w->claimed.compare_exchange_strong(unclaimed, 1)) {
        *rangeUnsupported = w->remoteRange ? r : 1;
      }
      return 0;
    }
    if (r == DL_STOPPED) {
      drop_temp();
      return 0;
    }
    if (r == 403 || r == 404) dead[e] = true;
    last_failed_base = e;
    last_status = r;
  }

  drop_temp();
  if (hedge || w->claimed.load() != 0 || split_failed(w)) return 0;
  char message[DOWNLOAD_ERROR_BYTES];
  if (session_cancel_requested(job->session)) {
    job_fail(job, kMsgDownloadCancelled);
  } else {
    // The text names the kind of unit: a package chunk or a range of one is a chunk even
    // when its digest is checked (a mismatch then shows as status -12).
    const bool verified_file = w->verify && !w->packageChunk && !w->remoteRange;
    std::snprintf(message, sizeof message, verified_file ? kMsgVerifiedDownloadFailed : kMsgChunkDownloadFailed,
                  last_status);
    job_fail(job, message);
  }
  return 0;
}

void split_file_remove_parts(SplitFile* file) {
  for (DownloadWorkItem* part : file->parts) {
    if (part == nullptr) continue;
    fs_remove_file(part->localPath.c_str());
    if (part->localPath.size() + sizeof(".pending") <= kTempNameLimit) {
      fs_remove_file((part->localPath + ".pending").c_str());
    }
  }
}

namespace {

// The joined file's name, or empty (with the error recorded) when it does not fit.
std::string join_target(DownloadJob* job, const SplitFile* s) {
  if (s->localPath.size() + sizeof(".pending") > kTempNameLimit) {
    job_fail(job, kMsgSplitPathTooLong);
    return {};
  }
  return s->localPath + ".pending";
}

// Closes the joined file; false when flushing or closing failed. Under joinLock.
bool close_join(SplitFile* s) {
  if (s->joinOut == nullptr) return true;
  std::FILE* f = s->joinOut;
  s->joinOut = nullptr;
  const bool flushed = std::fflush(f) == 0;
  return std::fclose(f) == 0 && flushed;
}

// A failed join: the joined file and the parts go (they are fetched again), nothing is
// appended afterwards. Under joinLock.
int give_up_join(DownloadJob* job, SplitFile* s, const std::string& target, const char* message) {
  close_join(s);
  s->joinDropped = true;
  fs_remove_file(target.c_str());
  split_file_remove_parts(s);
  job_fail(job, message);
  return 0;
}

// Creates the joined file for the first part. Under joinLock.
bool open_join(DownloadJob* job, SplitFile* s, const std::string& target) {
  if (!fs_make_parent_dirs(s->localPath.c_str())) {
    job_fail(job, kMsgSplitDirFailed);
    return false;
  }
  fs_remove_file(target.c_str());  // a new file, never written through a link
  s->joinOut = fs_open(target.c_str(), "wbx");
  if (s->joinOut == nullptr) {
    job_fail(job, kMsgSplitCreateFailed);
    return false;
  }
  if (s->verify && s->sha256[0] != '\0') sha256_init(&s->joinHash);
  return true;
}

// Appends, in order, every part that is on disk and not joined yet. Under joinLock.
int append_landed(DownloadJob* job, SplitFile* s, const std::string& target) {
  const bool hashing = s->verify && s->sha256[0] != '\0';
  std::vector<char> block;
  for (int32_t next = s->partsJoined.load(); next < s->partCount && s->partLanded[next].load() != 0; ++next) {
    if (s->joinOut == nullptr) {
      if (next != 0) return give_up_join(job, s, target, kMsgSplitJoinFailed);
      if (!open_join(job, s, target)) return 0;
    }
    if (block.empty()) block.resize(kJoinBlock);
    const DownloadWorkItem* part = s->parts[static_cast<size_t>(next)];
    ScopedFile in(fs_open(part->localPath.c_str(), "rb"));
    if (!in) return give_up_join(job, s, target, kMsgSplitJoinFailed);
    int64_t copied = 0;
    for (;;) {
      const size_t got = std::fread(block.data(), 1, block.size(), in.get());
      if (got > 0) {
        if (hashing) sha256_update(&s->joinHash, block.data(), got);
        if (std::fwrite(block.data(), 1, got, s->joinOut) != got) {
          return give_up_join(job, s, target, kMsgSplitJoinFailed);
        }
        copied += static_cast<int64_t>(got);
      }
      if (got < block.size()) break;
    }
    // The joined file holds whole parts only, also for a run that ends here.
    if (std::ferror(in.get()) || copied != part->size || std::fflush(s->joinOut) != 0) {
      return give_up_join(job, s, target, kMsgSplitJoinFailed);
    }
    s->partsJoined.store(next + 1);
  }
  return 1;
}

}  // namespace

SplitFile::~SplitFile() {
  // A join left unfinished (an error elsewhere ended the job) keeps its bytes: the next
  // run takes them over as the start of the file.
  if (joinOut != nullptr) std::fclose(joinOut);
}

int split_file_part_landed(DownloadJob* job, SplitFile* s, uint32_t index) {
  if (index >= static_cast<uint32_t>(s->partCount) || !s->partLanded) return 1;
  s->partLanded[index].store(1);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s->joinLock, std::try_to_lock);
      // Whoever holds the lock looks at the landed parts again before it lets go.
      if (!lock.owns_lock()) return 1;
      if (s->joinDropped || s->failed.load() != 0 || s->assembling.load() != 0) return 1;
      const std::string target = join_target(job, s);
      if (target.empty()) {
        s->joinDropped = true;
        return 0;
      }
      if (!append_landed(job, s, target)) return 0;
    }
    // A part that landed while the lock was held was not taken by its own thread.
    const int32_t next = s->partsJoined.load();
    if (next >= s->partCount || s->partLanded[next].load() == 0) return 1;
  }
}

void split_file_drop_join(SplitFile* s) {
  std::lock_guard<std::mutex> lock(s->joinLock);
  s->joinDropped = true;
  if (s->joinOut == nullptr) return;
  close_join(s);
  if (s->localPath.size() + sizeof(".pending") <= kTempNameLimit) fs_remove_file((s->localPath + ".pending").c_str());
}

int split_file_assemble(DownloadJob* job, SplitFile* s) {
  std::lock_guard<std::mutex> lock(s->joinLock);
  const std::string target = join_target(job, s);
  if (target.empty()) return 0;
  if (s->joinDropped) return give_up_join(job, s, target, kMsgSplitJoinFailed);
  // Every part is on disk now, also those that were there before the job started.
  if (!s->partLanded) s->partLanded = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(s->partCount));
  for (int32_t i = 0; i < s->partCount; ++i) s->partLanded[i].store(1);
  if (!append_landed(job, s, target)) return 0;
  if (s->partsJoined.load() != s->partCount) return give_up_join(job, s, target, kMsgSplitJoinFailed);

  if (!close_join(s) || !fs_size_equals(target.c_str(), s->size)) {
    return give_up_join(job, s, target, kMsgSplitJoinFailed);
  }
  if (s->verify && s->sha256[0] != '\0') {
    char digest[SHA256_HEX_SIZE];
    sha256_final_hex(&s->joinHash, digest);
    if (!digest_equal(digest, s->sha256)) return give_up_join(job, s, target, kMsgSplitDigestMismatch);
  }
  if (!commit_rename(s, target, s->localPath)) {
    fs_remove_file(target.c_str());
    job_fail(job, kMsgSplitCommitFailed);
    return 0;
  }
  split_file_remove_parts(s);
  return 1;
}

}  // namespace kex
