#include "update/local_index.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "channel/channel_messages.h"
#include "fs/ascii.h"
#include "fs/block_pass.h"
#include "fs/file_digest.h"
#include "fs/fs.h"
#include "fs/path_joiner.h"
#include "fs/path_rules.h"
#include "fs/sha256.h"
#include "fs/utf8.h"
#include "update/update_messages.h"

namespace kex {
namespace {

constexpr int kIndexReportEvery = 250;
constexpr auto kVerifyReportPeriod = std::chrono::milliseconds(80);

int fail(char* err, size_t err_size, const char* msg) {
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

int fail(LocalIndexOutcome* out, char* err, size_t err_size, const char* msg) {
  *out = LocalIndexOutcome{};
  return fail(err, err_size, msg);
}

// The text counts shown_done of n; the value done may differ (see the index pass).
void report(const ProgressSink& sink, const char* format, int64_t done, int64_t n, int64_t shown_done) {
  char text[160];
  std::snprintf(text, sizeof text, format, static_cast<int>(shown_done), static_cast<int>(n));
  const double percent = n > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(n) : 0.0;
  sink.report(kStagePreparing, done, n, 0.0, percent, static_cast<int32_t>(done), static_cast<int32_t>(n), text);
}

// Hashes the candidates on up to four threads while the calling thread reports progress.
void run_verification(VerifyJob* job, const ProgressSink& sink, int32_t resolved, int32_t n) {
  const int want = std::min(job->candidateCount, VERIFY_MAX_WORKERS);
  std::mutex mu;
  std::condition_variable finished;
  int running = 0;
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(want));
  for (int w = 0; w < want; ++w) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++running;
    }
    try {
      workers.emplace_back([job, &mu, &finished, &running] {
        verify_worker(job);
        std::lock_guard<std::mutex> lock(mu);
        --running;
        finished.notify_one();
      });
    } catch (const std::system_error&) {
      // A worker that cannot be started is not started; the others take its share.
      std::lock_guard<std::mutex> lock(mu);
      --running;
    }
  }
  if (workers.empty()) {
    verify_worker(job);
    return;
  }
  for (;;) {
    bool all_ended;
    {
      std::unique_lock<std::mutex> lock(mu);
      all_ended = finished.wait_for(lock, kVerifyReportPeriod, [&running] { return running <= 0; });
    }
    if (sink.callback) {
      const int64_t v = std::min<int64_t>(n, static_cast<int64_t>(job->doneCount.load()) + resolved);
      report(sink, kProgressVerifying, v, n, v);
    }
    if (all_ended) break;
  }
  for (std::thread& t : workers) t.join();
}

// The attribute pass looks at the files in blocks of this many, on the calling thread and
// one helper (block_pass.h); the calling thread decides them block by block in manifest
// order.
constexpr int32_t kLookBlock = 512;

// What the attribute pass found at one manifest path.
enum Looked : uint8_t {
  kLookedFile,    // a regular file: its size and time are in the pass's arrays
  kLookedNone,    // nothing there, or something other than a regular file or a link
  kLookedUnsafe,  // the path breaks the rules or leads through a link
};

// Where the attribute pass writes, one slot per manifest entry.
struct LookSlots {
  const std::vector<SharedFileEntry>* entries = nullptr;
  const FileStateCache* cache = nullptr;  // null: nothing remembered
  int64_t* sizes = nullptr;
  int64_t* times = nullptr;
  uint8_t* looked = nullptr;
  int32_t* known = nullptr;  // the state cache's entry for the path, or -1
};

// A looker of the pass: looks at the files of a block with the thread's own joiner.
BlockPass::Looker make_looker(const LookSlots& slots, const char* root) {
  return [slots, joiner = PathJoiner(root), path = std::string()](int32_t begin, int32_t end) mutable {
    for (int32_t p = begin; p < end; ++p) {
      const SharedFileEntry& e = (*slots.entries)[static_cast<size_t>(p)];
      slots.known[p] = slots.cache ? slots.cache->find(e.path) : -1;
      int64_t size = -1;
      int64_t time = 0;
      if (!joiner.join(e.path, &path)) {
        slots.looked[p] = kLookedUnsafe;
      } else if (fs_file_info(path.c_str(), &size, &time)) {
        slots.looked[p] = kLookedFile;
        slots.sizes[p] = size;
        slots.times[p] = time;
      } else {
        // path_join_under refuses a link in the last place too; only the rare file that
        // is not there is asked about it.
        slots.looked[p] = fs_kind(path.c_str()) == FsKind::kLink ? kLookedUnsafe : kLookedNone;
      }
    }
  };
}

}  // namespace

int verify_worker(VerifyJob* job) {
  // Each worker keeps its own record of the directories it has looked at, so a small file
  // costs one attribute query on top of its read, as in the index pass. Small files are
  // gathered and hashed together (file_digest.h); a large one is not held back for more.
  constexpr int kGather = FileDigestBatch::kQueueSlots;
  PathJoiner joiner(job->updateSession->gameRoot);
  FileDigestBatch batch;
  std::string paths[kGather];
  FileDigestTask tasks[kGather];
  int32_t positions[kGather];
  const std::vector<SharedFileEntry>& entries = *job->entries;
  for (bool more = true; more;) {
    int gathered = 0;
    while (gathered < kGather) {
      if (session_cancel_requested(job->updateSession)) return 0;
      const int32_t i = job->nextIndex.fetch_add(1);
      if (i >= job->candidateCount) {
        more = false;
        break;
      }
      const int32_t p = job->candidates[i];
      const SharedFileEntry& e = entries[static_cast<size_t>(p)];
      if (!joiner.join(e.path, &paths[gathered])) {
        if (job->unsafe) job->unsafe[p] = 1;
        job->doneCount.fetch_add(1);
        continue;
      }
      tasks[gathered] = FileDigestTask{};
      tasks[gathered].path = paths[gathered].c_str();
      tasks[gathered].size = e.size;
      positions[gathered] = p;
      ++gathered;
      if (e.size > FileDigestBatch::kQueuedFileMax) break;
    }
    batch.run(tasks, gathered);
    for (int k = 0; k < gathered; ++k) {
      const int32_t p = positions[k];
      // The file itself must still be a regular file, not a link put there since the
      // index pass looked.
      if (tasks[k].ok && ascii_iequals(tasks[k].digest, entries[static_cast<size_t>(p)].sha256)) {
        job->verified[p] = 1;
      } else if (job->unsafe && fs_kind(tasks[k].path) == FsKind::kLink) {
        job->unsafe[p] = 1;
      }
    }
    job->doneCount.fetch_add(gathered);
  }
  return 0;
}

int local_index_scan(const UpdateSession* s, SharedFileManifest* manifest, FileStateCache* cache,
                     ProgressCallback progress, void* user, LocalIndexOutcome* out, char* err,
                     size_t err_size) try {
  *out = LocalIndexOutcome{};
  const ProgressSink sink{progress, user};
  std::vector<SharedFileEntry>& entries = manifest->entries;
  const int32_t n = static_cast<int32_t>(entries.size());
  if (cache && cache->entries.empty()) cache = nullptr;

  out->localSizes.assign(static_cast<size_t>(n), -1);
  out->localTimes.assign(static_cast<size_t>(n), 0);
  std::vector<uint8_t> verified(static_cast<size_t>(n), 0);
  std::vector<int32_t> candidates;
  int32_t resolved = 0;

  // The sizes and times come from a pass over the files on two threads; the decisions are
  // taken here, in manifest order, as the blocks come in.
  // They land in arrays of their own, which outlive the helper on every way out.
  std::vector<int64_t> sizes(static_cast<size_t>(n), -1);
  std::vector<int64_t> times(static_cast<size_t>(n), 0);
  std::vector<uint8_t> looked(static_cast<size_t>(n), kLookedNone);
  std::vector<int32_t> known_at(static_cast<size_t>(n), -1);
  const LookSlots slots{&entries, cache, sizes.data(), times.data(), looked.data(), known_at.data()};
  const char* const root = s->gameRoot;
  BlockPass pass(n, kLookBlock, [&slots, root] { return make_looker(slots, root); });
  // Remembered files the manifest now spells otherwise, letter case only.
  struct Respelling {
    int32_t remembered;
    int32_t listed;
  };
  std::vector<Respelling> respelled;

  for (int32_t p = 0; p < n; ++p) {
    if (session_cancel_requested(s)) return fail(out, err, err_size, kMsgIndexCancelled);
    if (p % kLookBlock == 0) pass.wait_for(p);
    const SharedFileEntry& e = entries[static_cast<size_t>(p)];
    FileStateEntry* known = nullptr;
    const int32_t k = known_at[static_cast<size_t>(p)];
    if (k >= 0) {
      known = &cache->entries[static_cast<size_t>(k)];
      known->seen = 1;
      if (known->path != e.path) respelled.push_back(Respelling{k, p});
    }
    if (looked[static_cast<size_t>(p)] == kLookedUnsafe) return fail(out, err, err_size, kMsgSharedLocalPathUnsafe);

    const int64_t size = sizes[static_cast<size_t>(p)];
    const int64_t time = times[static_cast<size_t>(p)];
    if (looked[static_cast<size_t>(p)] != kLookedFile) {
      ++resolved;
    } else if (size != e.size) {
      out->localSizes[static_cast<size_t>(p)] = size;
      ++resolved;
    } else {
      out->localSizes[static_cast<size_t>(p)] = size;
      out->localTimes[static_cast<size_t>(p)] = time;
      char mtime[32];
      const auto end = std::to_chars(mtime, mtime + sizeof mtime - 1, time).ptr;
      *end = '\0';
      // A file the cache vouches for (size and time as remembered) holds the remembered
      // digest: when the release publishes another one, the file needs its update, and
      // reading it (a whole archive edited in place) would only say so again.
      if (known && known->size == e.size && std::strcmp(known->mtime, mtime) == 0) {
        verified[static_cast<size_t>(p)] = ascii_iequals(known->sha256, e.sha256) ? 1 : 0;
        ++resolved;
      } else {
        candidates.push_back(p);
      }
    }

    if (sink.callback && (p % kIndexReportEvery == 0 || p == n - 1)) {
      // The text counts the files looked at; after the last one the bar stands at the
      // files already decided, so that hashing the rest moves it on to n.
      const int64_t d = (p == n - 1 && !candidates.empty()) ? resolved : p + 1;
      report(sink, kProgressIndexing, d, n, p + 1);
    }
  }
  pass.end();

  if (!candidates.empty()) {
    VerifyJob job;
    job.updateSession = s;
    job.entries = &entries;
    job.candidates = candidates.data();
    job.candidateCount = static_cast<int32_t>(candidates.size());
    job.verified = verified.data();
    run_verification(&job, sink, resolved, n);
    if (session_cancel_requested(s)) return fail(out, err, err_size, kMsgIndexCancelled);
  }

  for (size_t p = 0; p < entries.size(); ++p) entries[p].needsUpdate = verified[p] ? 0 : 1;
  out->resolvedCount = resolved;

  // Only files the launcher itself put there are ever deleted, and only those the cache
  // could name through the path rules (it refused the rest when it was read).
  if (cache) {
    char full[PATH_MAX_BYTES];
    for (const FileStateEntry& c : cache->entries) {
      if (c.seen) continue;
      if (!path_join_under(s->gameRoot, c.path.c_str(), full, sizeof full)) continue;
      const int64_t size = fs_file_size(full);
      if (size >= 0) out->obsolete.push_back(ObsoleteFile{c.path, size});
    }
    // Where names differ by case, the old spelling is a file of its own that the release
    // no longer lists: the new one is written beside it, and the old one must go. Where
    // case is ignored both names are one file, and it is not obsolete.
    char listed[PATH_MAX_BYTES];
    for (const Respelling& r : respelled) {
      const FileStateEntry& c = cache->entries[static_cast<size_t>(r.remembered)];
      if (!path_join_under(s->gameRoot, c.path.c_str(), full, sizeof full) ||
          !path_join_under(s->gameRoot, entries[static_cast<size_t>(r.listed)].path.c_str(), listed, sizeof listed)) {
        continue;
      }
      const int64_t size = fs_file_size(full);
      if (size >= 0 && !fs_same_file(full, listed)) out->obsolete.push_back(ObsoleteFile{c.path, size});
    }
  }
  return 1;
} catch (const std::bad_alloc&) {
  return fail(out, err, err_size, kMsgOutOfMemory);
}

int local_verify_scan(const UpdateSession* s, SharedFileManifest* manifest, ProgressCallback progress, void* user,
                      char* err, size_t err_size) try {
  std::vector<SharedFileEntry>& entries = manifest->entries;
  const int32_t n = static_cast<int32_t>(entries.size());
  std::vector<int32_t> candidates(static_cast<size_t>(n));
  for (int32_t p = 0; p < n; ++p) candidates[static_cast<size_t>(p)] = p;
  std::vector<uint8_t> verified(static_cast<size_t>(n), 0);
  std::vector<uint8_t> unsafe(static_cast<size_t>(n), 0);
  if (n > 0) {
    VerifyJob job;
    job.updateSession = s;
    job.entries = &entries;
    job.candidates = candidates.data();
    job.candidateCount = n;
    job.verified = verified.data();
    job.unsafe = unsafe.data();
    run_verification(&job, ProgressSink{progress, user}, 0, n);
  }
  if (session_cancel_requested(s)) return fail(err, err_size, kMsgIndexCancelled);
  if (std::find(unsafe.begin(), unsafe.end(), 1) != unsafe.end()) {
    return fail(err, err_size, kMsgSharedLocalPathUnsafe);
  }
  for (size_t p = 0; p < entries.size(); ++p) entries[p].needsUpdate = verified[p] ? 0 : 1;
  return 1;
} catch (const std::bad_alloc&) {
  return fail(err, err_size, kMsgOutOfMemory);
}

}  // namespace kex
