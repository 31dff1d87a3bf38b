#include "net/download_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fs/fs.h"
#include "fs/scoped_generic.h"
#include "net/download_attempts.h"
#include "net/download_file.h"
#include "net/http.h"
#include "net/net_messages.h"
#include "net/rate_limit.h"

namespace kex {
namespace {

constexpr int64_t kSplitMinBytes = 6291456;  // smaller files are never split
constexpr int32_t kSplitMaxRequests = 11;   // longer lists already keep every worker busy
constexpr auto kMonitorPeriod = std::chrono::milliseconds(80);
constexpr size_t kSpeedSamples = 32;
constexpr int64_t kSpeedSampleGapMs = 80;
constexpr int64_t kSpeedWindowMs = 2500;
constexpr auto kIdleWait = std::chrono::milliseconds(150);
constexpr int64_t kHedgeMinBytes = DOWNLOAD_PART_BYTES;
constexpr uint64_t kHedgeMinAgeMs = 8000;
constexpr size_t kUrlLimit = 1024;
constexpr size_t kProgressTextBytes = 160;
constexpr size_t kClassLimit = 47;
constexpr size_t kExtensionLimit = 23;
constexpr size_t kTakeOverBlock = 1024 * 1024;

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

int fail(char* err, size_t err_size, const char* message) {
  if (err != nullptr && err_size > 0) std::snprintf(err, err_size, "%s", message);
  return 0;
}

double percent_of(int64_t done, int64_t total) {
  return total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0;
}

bool range_supported(DownloadJob* job, const char* remote_path) {
  const std::string key = download_probe_key(remote_path);
  for (int i = 0; i < job->probeCount; ++i) {
    if (job->probeCache[i].key == key) return job->probeCache[i].rangeSupported;
  }
  char url[kUrlLimit];
  const int n = std::snprintf(url, sizeof url, "%s/%s", job->session->baseUrls[0],
                              remote_path != nullptr ? remote_path : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof url) return false;
  // A probe nobody answered (a dropped connection, a host slow for a moment) is asked once
  // more, and if still unanswered only this file goes without ranges: the answer is not
  // remembered, so one bad moment does not cost every later file its resumable ranges.
  RangeProbe probe = http_probe_ranges(url);
  if (probe == RangeProbe::kNoAnswer) probe = http_probe_ranges(url);
  if (probe == RangeProbe::kNoAnswer) return false;
  const bool supported = probe == RangeProbe::kSupported;
  if (job->probeCount < DOWNLOAD_PROBE_CACHE) {
    job->probeCache[job->probeCount].key = key;
    job->probeCache[job->probeCount].rangeSupported = supported;
    ++job->probeCount;
  }
  return supported;
}

// A ".pending" copy left by an earlier run: one larger than the file is useless and goes;
// what remains counts as bytes already on disk. Returns those bytes.
int64_t count_pending(DownloadWorkItem* w) {
  const std::string pending = w->localPath + ".pending";
  int64_t have = fs_file_size(pending.c_str());
  if (have > w->size) {
    fs_remove_file(pending.c_str());
    have = -1;
  }
  if (have < 1) return 0;
  w->progress.store(have);
  return have;
}

// A whole-file ".pending" copy of a file that is now fetched in parts: a run with twelve
// or more files left does not split, the next one with fewer does. Its bytes are the first
// bytes of the file, so they are handed on to the parts they belong to, each as a resumable
// ".pending" of its part, wherever that holds more than the part has on disk already. The
// copy goes only once every part has what it can take from it: a run killed midway finds
// it again and goes on. Nothing here is verified; the parts' bytes are checked with the
// whole file when it is joined, as any resumed part's are.
void take_over_whole_pending(SplitFile* s) {
  const std::string whole = s->localPath + ".pending";
  const int64_t have = fs_file_size(whole.c_str());
  if (have < 1) return;
  if (have > s->size) {
    fs_remove_file(whole.c_str());
    return;
  }
  ScopedFile in(fs_open(whole.c_str(), "rb"));
  if (!in) return;
  std::vector<char> block(kTakeOverBlock);
  // Reads the next n bytes of the copy into out, or past them when out is null.
  auto pass_on = [&](int64_t n, std::FILE* out) {
    while (n > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(block.size())));
      if (std::fread(block.data(), 1, want, in.get()) != want) return false;
      if (out != nullptr && std::fwrite(block.data(), 1, want, out) != want) return false;
      n -= static_cast<int64_t>(want);
    }
    return true;
  };
  for (DownloadWorkItem* part : s->parts) {
    if (part->rangeStart >= have) break;
    const int64_t avail = std::min(have, part->rangeStart + part->size) - part->rangeStart;
    const std::string pending = part->localPath + ".pending";
    const int64_t held = fs_file_size(pending.c_str());
    if (fs_size_equals(part->localPath.c_str(), part->size) || (held >= avail && held <= part->size)) {
      if (!pass_on(avail, nullptr)) return;
      continue;
    }
    fs_remove_file(pending.c_str());  // a new file, never written through a link
    ScopedFile out(fs_open(pending.c_str(), "wbx"));
    if (!out || !pass_on(avail, out.get())) return;
    std::FILE* f = out.release();
    const bool flushed = std::fflush(f) == 0;
    if (std::fclose(f) != 0 || !flushed) return;
  }
  in.reset();
  fs_remove_file(whole.c_str());
}

void fill_unit(DownloadWorkItem* w, const DownloadRequest& r) {
  w->remotePath = r.remotePath;
  w->localPath = r.localPath;
  w->size = r.size;
  std::memcpy(w->sha256, r.sha256, sizeof w->sha256);
  w->sha256[SHA256_HEX_SIZE - 1] = '\0';
  w->verify = r.verify;
  w->packageChunk = r.packageChunk;
  w->syncLater = r.syncLater;
  w->rangeStart = 0;
  w->rangeEnd = -1;
  if (r.remoteOffset >= 0) {
    w->remoteRange = 1;
    w->rangeOptional = r.rangeOptional;
    w->rangeStart = r.remoteOffset;
    w->rangeEnd = r.remoteOffset + r.size - 1;
    if (w->sha256[0] != '\0') w->verify = 1;
  }
}

// An offset request whose server cannot serve its range: it fails the job, or, when the
// caller takes such failures per request, it just ends.
void range_request_failed(DownloadJob* job, DownloadWorkItem* w, int32_t status) {
  w->rangeFailed.store(1);
  if (!w->rangeOptional) {
    char message[DOWNLOAD_ERROR_BYTES];
    std::snprintf(message, sizeof message, kMsgRangeUnsupported, status);
    job_fail(job, message);
    return;
  }
  if (job->pendingFiles.fetch_sub(1) - 1 <= 0) job_wake(job);
}

// One more file finished by a worker.
void count_finished_file(DownloadJob* job) {
  job->filesCompleted.fetch_add(1);
  if (job->pendingFiles.fetch_sub(1) - 1 <= 0) job_wake(job);
}

// After a unit was committed. False when the worker must end (the join failed).
bool finish_unit(DownloadJob* job, DownloadWorkItem* w) {
  SplitFile* s = w->splitFile;
  if (s == nullptr) {
    work_item_add_progress(job, w, w->size);
    count_finished_file(job);
    return true;
  }
  if (s->failed.load() != 0) {
    // Committed just as its file was abandoned: the whole file is fetched again.
    fs_remove_file(w->localPath.c_str());
    return true;
  }
  work_item_add_progress(job, w, w->size);
  if (!split_file_part_landed(job, s, w->partIndex)) return false;
  if (s->remainingParts.fetch_sub(1) - 1 != 0) return true;
  if (s->requeued.load() != 0) return true;
  int32_t expected = 0;
  if (!s->assembling.compare_exchange_strong(expected, 1)) return true;
  if (!split_file_assemble(job, s)) return false;
  count_finished_file(job);
  return true;
}

// A part's server ignored its range: abandon the parts and fetch the file again whole.
void abandon_split(DownloadJob* job, SplitFile* s) {
  for (DownloadWorkItem* part : s->parts) part->stop.store(1);
  s->failed.store(1);
  int32_t expected = 0;
  if (!s->requeued.compare_exchange_strong(expected, 1)) return;
  split_file_drop_join(s);  // the whole file is fetched into the joined file's name
  int64_t sum = 0;
  for (DownloadWorkItem* part : s->parts) sum += part->progress.load();
  split_file_remove_parts(s);
  s->progress.store(std::min(sum, s->size));
  std::lock_guard<std::mutex> lock(job->queueLock);
  job->redoList.push_back(s);  // room was reserved for every split file
}

void run_worker(DownloadJob* job) {
  while (job->errorSet.load() == 0) {
    if (session_cancel_requested(job->session)) break;

    DownloadWorkItem* w = nullptr;
    bool hedge = false;
    int slot = -1;
    {
      std::lock_guard<std::mutex> lock(job->queueLock);
      if (job->redoNext < static_cast<int32_t>(job->redoList.size())) {
        w = job->redoList[job->redoNext++];
      } else {
        while (job->nextWorkItem < job->workItemCount) {
          DownloadWorkItem* candidate = &job->workItems[job->nextWorkItem++];
          if (!candidate->done) {
            w = candidate;
            break;
          }
        }
      }
      const uint64_t now = now_ms();
      if (w != nullptr) {
        w->baseIndex.store(job->preferredBase.load());
        w->startTime = now;
        for (int i = 0; i < DOWNLOAD_MAX_WORKERS; ++i) {
          if (job->active[i] == nullptr) {
            job->active[i] = w;
            slot = i;
            break;
          }
        }
      } else if (rate_limit_get() <= 0) {
        // Nothing left to hand out: help the slowest large unit instead of idling. Not
        // under the player's rate limit: there the unit is slow because we hold it back,
        // and a second copy would only spend the budget twice.
        for (DownloadWorkItem* a : job->active) {
          if (a == nullptr || a->size < kHedgeMinBytes || a->claimed.load() != 0 || a->stop.load() != 0 ||
              now - a->startTime <= kHedgeMinAgeMs - 1 || a->progress.load() >= a->size * 3 / 4) {
            continue;
          }
          int32_t expected = 0;
          if (a->hedgeStarted.compare_exchange_strong(expected, 1)) {
            w = a;
            hedge = true;
            break;
          }
        }
      }
    }

    if (w != nullptr && !hedge) {
      int32_t unsupported = 0;
      const int r = download_work_item(job, w, false, &unsupported);
      {
        std::lock_guard<std::mutex> lock(job->queueLock);
        if (slot >= 0 && job->active[slot] == w) job->active[slot] = nullptr;
      }
      if (unsupported != 0 && w->splitFile != nullptr) {
        abandon_split(job, w->splitFile);
        continue;
      }
      if (unsupported != 0 && w->remoteRange) {
        range_request_failed(job, w, unsupported);
        continue;
      }
      if (r == 1 && !finish_unit(job, w)) break;
      continue;
    }
    if (w != nullptr) {
      if (download_work_item(job, w, true, nullptr) == 1 && !finish_unit(job, w)) break;
      continue;
    }

    if (job->pendingFiles.load() <= 0 || job->errorSet.load() != 0 || session_cancel_requested(job->session)) {
      break;
    }
    std::unique_lock<std::mutex> lock(job->wakeLock);
    job->wakeCv.wait_for(lock, kIdleWait, [job] { return job->wakeSet; });
  }
}

void download_worker(DownloadJob* job) {
  try {
    run_worker(job);
  } catch (...) {
    // Only allocations can throw here. Whatever it was, it ends the job, not the process.
    job_fail(job, kMsgNetOutOfMemory);
  }
  http_release_thread_handles();
}

// The workers of one call and the count of those still running. The destructor makes
// sure no worker outlives the job, whatever way the call is left.
class WorkerGroup {
 public:
  explicit WorkerGroup(DownloadJob* job) : job_(job) {}
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  ~WorkerGroup() {
    if (running() > 0) job_fail(job_, kMsgNetOutOfMemory);  // left by an exception: stop them
    join();
  }

  // Starts one worker; false (with the error recorded) when it cannot be started.
  bool start() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      ++running_;
    }
    try {
      threads_.emplace_back([this] {
        download_worker(job_);
        {
          std::lock_guard<std::mutex> lock(lock_);
          --running_;
        }
        cv_.notify_all();
      });
      return true;
    } catch (const std::system_error&) {
      job_fail(job_, kMsgWorkerStartFailed);
    } catch (const std::bad_alloc&) {
      job_fail(job_, kMsgNetOutOfMemory);
    }
    std::lock_guard<std::mutex> lock(lock_);
    --running_;
    return false;
  }

  bool empty() const { return threads_.empty(); }

  // Waits up to period for every worker to end; true when all have.
  bool wait_all(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, period, [this] { return running_ == 0; });
  }

  void join() {
    for (std::thread& t : threads_) {
      if (!t.joinable()) continue;
      try {
        t.join();
      } catch (const std::system_error&) {
        job_fail(job_, kMsgWorkerWaitFailed);
      }
    }
  }

 private:
  int running() {
    std::lock_guard<std::mutex> lock(lock_);
    return running_;
  }

  DownloadJob* job_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable cv_;
  int running_ = 0;
};

// Bytes per second written over the last few seconds.
class SpeedWindow {
 public:
  explicit SpeedWindow(uint64_t t0) { samples_[0] = {t0, 0}; }

  double update(uint64_t now, int64_t bytes) {
    if (now - at(count_ - 1).time > kSpeedSampleGapMs - 1) {
      if (count_ == kSpeedSamples) drop_oldest();
      samples_[(head_ + count_) % kSpeedSamples] = {now, bytes};
      ++count_;
    }
    while (count_ > 1 && now - at(0).time > static_cast<uint64_t>(kSpeedWindowMs)) drop_oldest();
    const Sample& oldest = at(0);
    if (bytes <= oldest.bytes) return 0.0;
    const double ms = std::max(1.0, static_cast<double>(now - oldest.time));
    return static_cast<double>(bytes - oldest.bytes) * 1000.0 / ms;
  }

 private:
  struct Sample {
    uint64_t time;
    int64_t bytes;
  };
  const Sample& at(size_t i) const { return samples_[(head_ + i) % kSpeedSamples]; }
  void drop_oldest() {
    head_ = (head_ + 1) % kSpeedSamples;
    --count_;
  }

  Sample samples_[kSpeedSamples] = {};
  size_t head_ = 0;
  size_t count_ = 1;
};

int run_download_files(UpdateSession* session, DownloadRequest* requests, int32_t count, int64_t bytesBefore,
                       int64_t bytesTotal, int32_t filesBefore, int32_t filesTotal, const char* stageText,
                       ProgressCallback progress, void* userData, char* err, size_t errSize) {
  const ProgressSink sink{progress, userData};
  const char* stage_text = stageText != nullptr ? stageText : "";
  auto report_once = [&](int64_t done, int32_t files) {
    if (bytesTotal > 0 && done > bytesTotal) done = bytesTotal;
    sink.report(kStageDownloading, done, bytesTotal, 0.0, percent_of(done, bytesTotal), files, filesTotal,
                stage_text);
  };

  if (count < 1 || requests == nullptr) {
    report_once(bytesBefore, filesBefore);
    return 1;
  }
  std::sort(requests, requests + count,
            [](const DownloadRequest& a, const DownloadRequest& b) { return a.size > b.size; });
  for (int32_t i = 0; i < count; ++i) {
    requests[i].rangeFailed = 0;
    if (!fs_make_parent_dirs(requests[i].localPath.c_str())) return fail(err, errSize, kMsgStagingDirFailed);
  }

  DownloadJob job(session);

  // How many parts each file becomes.
  std::vector<int32_t> part_counts(static_cast<size_t>(count), 1);
  const bool may_split = count <= kSplitMaxRequests && session->baseUrlCount > 0;
  int32_t unit_total = 0;
  int32_t split_total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const DownloadRequest& r = requests[i];
    const int64_t parts = (r.size + DOWNLOAD_PART_BYTES - 1) / DOWNLOAD_PART_BYTES;
    // A whole copy that is complete already only needs its check and its rename.
    const bool whole_copy_complete = fs_size_equals((r.localPath + ".pending").c_str(), r.size);
    if (may_split && r.remoteOffset < 0 && r.size >= kSplitMinBytes && parts > 1 && !whole_copy_complete &&
        range_supported(&job, r.remotePath)) {
      part_counts[i] = static_cast<int32_t>(parts);
      ++split_total;
    }
    unit_total += part_counts[i];
  }

  job.workItems = std::make_unique<DownloadWorkItem[]>(static_cast<size_t>(unit_total));
  job.workItemCount = unit_total;
  if (split_total > 0) job.splitFiles = std::make_unique<SplitFile[]>(static_cast<size_t>(split_total));
  job.splitFileCount = split_total;
  job.redoList.reserve(static_cast<size_t>(split_total));

  int64_t existing = 0;
  int32_t finished = 0;
  bool big_unit = false;
  int32_t next_unit = 0;
  int32_t next_split = 0;
  std::vector<std::pair<DownloadRequest*, DownloadWorkItem*>> range_units;  // offset requests
  for (int32_t i = 0; i < count; ++i) {
    DownloadRequest& r = requests[i];
    if (part_counts[i] == 1) {
      DownloadWorkItem* w = &job.workItems[next_unit++];
      fill_unit(w, r);
      if (w->remoteRange) {
        range_units.emplace_back(&r, w);
        // Without ranges the request cannot succeed: no body is asked for. Without any host
        // the attempts report that instead.
        if (session->baseUrlCount > 0 && !fs_size_equals((w->localPath + ".pending").c_str(), w->size) &&
            !range_supported(&job, r.remotePath)) {
          w->done = 1;
          w->rangeFailed.store(1);
          r.rangeFailed = 1;
          fs_remove_file((w->localPath + ".pending").c_str());
          if (!r.rangeOptional) {
            char message[DOWNLOAD_ERROR_BYTES];
            std::snprintf(message, sizeof message, kMsgRangeUnsupported, static_cast<int>(DL_RANGE_IGNORED));
            return fail(err, errSize, message);
          }
          continue;
        }
      }
      existing += count_pending(w);
      job.pendingFiles.fetch_add(1);
      if (w->size >= DOWNLOAD_PART_BYTES) big_unit = true;
      continue;
    }

    SplitFile* s = &job.splitFiles[next_split++];
    fill_unit(s, r);
    s->partCount = part_counts[i];
    s->parts.resize(static_cast<size_t>(s->partCount));
    int32_t remaining = s->partCount;
    int64_t part_bytes = 0;
    for (int32_t p = 0; p < s->partCount; ++p) {
      DownloadWorkItem* w = &job.workItems[next_unit++];
      s->parts[p] = w;
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".s%04d.part", p);
      w->remotePath = r.remotePath;
      w->localPath = r.localPath + suffix;
      if (w->localPath.size() >= PATH_MAX_BYTES) return fail(err, errSize, kMsgPartPathTooLong);
      w->verify = 0;
      w->syncLater = r.syncLater;
      w->rangeStart = static_cast<int64_t>(p) * DOWNLOAD_PART_BYTES;
      w->size = std::min(DOWNLOAD_PART_BYTES, r.size - w->rangeStart);
      w->rangeEnd = w->rangeStart + w->size - 1;
      w->partIndex = static_cast<uint32_t>(p);
      w->splitFile = s;
    }
    take_over_whole_pending(s);
    s->partLanded = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(s->partCount));
    for (DownloadWorkItem* w : s->parts) {
      if (fs_size_equals(w->localPath.c_str(), w->size)) {
        s->partLanded[w->partIndex].store(1);
        w->done = 1;
        w->progress.store(w->size);
        part_bytes += w->size;
        --remaining;
      } else {
        part_bytes += count_pending(w);
        if (r.size - w->rangeStart >= DOWNLOAD_PART_BYTES) big_unit = true;
      }
    }
    s->remainingParts.store(remaining);
    if (remaining > 0) {
      existing += part_bytes;
      job.pendingFiles.fetch_add(1);
      continue;
    }
    // Every part is on disk already: join the file before any worker starts.
    s->assembling.store(1);
    if (split_file_assemble(&job, s)) {
      existing += s->size;
      ++finished;
      continue;
    }
    // The join removed the parts; the file is fetched again whole, and its bytes are not
    // counted as done until they arrive.
    {
      std::lock_guard<std::mutex> lock(job.errorLock);
      job.errorSet.store(0);
      job.errorMessage[0] = '\0';
    }
    {
      std::lock_guard<std::mutex> lock(job.wakeLock);
      job.wakeSet = false;
    }
    s->assembling.store(0);
    s->progress.store(0);
    s->requeued.store(1);
    job.redoList.push_back(s);
    job.pendingFiles.fetch_add(1);
    if (s->size >= DOWNLOAD_PART_BYTES) big_unit = true;
  }
  job.progressBytes.store(existing);

  if (job.pendingFiles.load() <= 0) {
    report_once(bytesBefore + existing, filesBefore + finished);
    return 1;
  }

  int32_t wanted = static_cast<int32_t>(job.redoList.size()) + (big_unit ? 2 : 0);
  for (int32_t i = 0; i < job.workItemCount; ++i) {
    if (!job.workItems[i].done) ++wanted;
  }
  wanted = std::clamp(wanted, 1, DOWNLOAD_MAX_WORKERS);

  {
    WorkerGroup workers(&job);
    for (int32_t i = 0; i < wanted; ++i) {
      if (!workers.start()) break;
    }

    char text[kProgressTextBytes];
    SpeedWindow speed(now_ms());
    for (;;) {
      const bool all_ended = workers.empty() || workers.wait_all(kMonitorPeriod);
      const double rate = speed.update(now_ms(), job.bytesThisRun.load());
      int64_t done = bytesBefore + job.progressBytes.load();
      if (bytesTotal > 0 && done > bytesTotal) done = bytesTotal;
      const int32_t files = filesBefore + finished + job.filesCompleted.load();
      std::snprintf(text, sizeof text, kDownloadProgressFormat, stage_text, files, filesTotal);
      sink.report(kStageDownloading, done, bytesTotal, rate, percent_of(done, bytesTotal), files, filesTotal,
                  text);
      if (all_ended) break;
    }
    workers.join();
  }
  for (const auto& [request, unit] : range_units) request->rangeFailed = unit->rangeFailed.load();

  if (job.errorSet.load() != 0) {
    std::lock_guard<std::mutex> lock(job.errorLock);
    return fail(err, errSize, job.errorMessage);
  }
  if (session_cancel_requested(session)) return fail(err, errSize, kMsgDownloadCancelled);
  return 1;
}

}  // namespace

std::string download_probe_key(const char* remotePath) {
  const std::string_view path = remotePath != nullptr ? remotePath : "";
  std::string key;
  for (std::string_view prefix : {"simple/releases/", "simple/assets/", "simple/launcher/"}) {
    if (path.substr(0, prefix.size()) == prefix) {
      key.assign(prefix);
      break;
    }
  }
  if (key.empty()) key.assign(path.substr(0, std::min(path.find('/'), kClassLimit)));
  key.push_back('|');
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.size() - dot <= kExtensionLimit) {
    for (char c : name.substr(dot)) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return key;
}

int download_files(UpdateSession* session, DownloadRequest* requests, int32_t count, int64_t bytesBefore,
                   int64_t bytesTotal, int32_t filesBefore, int32_t filesTotal, const char* stageText,
                   ProgressCallback progress, void* userData, char* err, size_t errSize) {
  if (err != nullptr && errSize > 0) err[0] = '\0';
  try {
    return run_download_files(session, requests, count, bytesBefore, bytesTotal, filesBefore, filesTotal,
                              stageText, progress, userData, err, errSize);
  } catch (const std::bad_alloc&) {
    return fail(err, errSize, kMsgNetOutOfMemory);
  }
}

}  // namespace kex
