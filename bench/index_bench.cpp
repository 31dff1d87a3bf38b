// The local index of the file-level update on a generated client, three figures, each
// against a peer measured in the same run:
//   - index pass: local_index_scan over a client whose every file the state cache vouches
//     for (nothing changed, so nothing is read), against `find DIR -printf '%s %T@\n'` over
//     the same tree, the least a program that looks at every file's size and time can do.
//     Target: at most 1.3x find's wall time.
//   - memory: the peak resident memory that loading the manifest (manifest_parse of its
//     text, as manifest_load does after the download) and the state cache adds, measured in
//     a fresh child process of this program (ru_maxrss at the end minus at the start).
//     Target: under 150 MB for 100,000 files.
//   - verification without a cache (the first update over an existing client): every file
//     hashed by the verification workers, against two `sha256sum` processes at a time over
//     the same files (`xargs -0 -P 2 -n <files/2 or fewer> sha256sum`). Both read from the
//     page cache: the tree was just written and read. Target: at least 3x the throughput.
//     The workers' time runs from the index pass's last report to the end of the scan; the
//     whole scan (the index pass that finds every file a candidate, then the hashing) is
//     printed beside it.
// find and xargs run as child processes; their wall time comes from wait4. The index pass
// and the hashing run in this process and are timed around local_index_scan alone.
//
// Usage: index_bench [--files N] [--size BYTES[K|M|G]] [--rounds R]
// Defaults: 100000 files of 2K on average (sizes vary from half to one and a half times
// it) in directories of 100 under the four shared trees, 3 rounds; each figure is the
// best of the rounds, so that other work on a shared machine decides the ratio less.
// Everything lives in a temporary directory under $TMPDIR, removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "support/temp_dir.h"
#include "update/local_index.h"
#include "update/shared_manifest.h"
#include "update/state_cache.h"

extern char** environ;

namespace kex {
namespace {

using bench::Clock;
using bench::kMiB;
using bench::Measure;
using bench::since;

constexpr double kIndexTarget = 1.3;
constexpr double kMemoryTargetMB = 150.0;
constexpr double kHashTarget = 3.0;

const char* const kTrees[] = {"Data", "Map", "Sound", "Localization"};

void write_file(const std::string& path, const std::string& content) {
  if (!fs_write_file(path.c_str(), content.data(), content.size())) throw std::runtime_error("cannot write " + path);
}

struct Client {
  std::vector<std::string> rel;  // '/'-separated
  std::vector<int64_t> size;
  std::vector<std::string> sha256;
  int64_t totalBytes = 0;
};

// Files are written with plain stdio (not through a pending sibling and a flush to disk
// each): the tree stands for a client that was installed long ago.
Client generate(const std::string& root, int64_t files, int64_t mean_size) {
  Client c;
  std::string content;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t i = 0; i < files; ++i) {
    char rel[128];
    std::snprintf(rel, sizeof rel, "%s/d%04" PRId64 "/f%06" PRId64 ".bin", kTrees[i % 4], i / 400, i);
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int64_t size = mean_size / 2 + static_cast<int64_t>(x % static_cast<uint64_t>(mean_size + 1));
    content.resize(static_cast<size_t>(size));
    for (int64_t b = 0; b < size; ++b) content[static_cast<size_t>(b)] = static_cast<char>((x >> (b % 56)) + b);
    const std::string path = root + "/" + rel;
    if (i % 400 < 4) fs_make_parent_dirs(path.c_str());  // the first file of its directory
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0) {
      throw std::runtime_error("cannot write " + path);
    }
    char hex[SHA256_HEX_SIZE];
    sha256_hex_of_buffer(content.data(), content.size(), hex);
    c.rel.push_back(rel);
    c.size.push_back(size);
    c.sha256.push_back(hex);
    c.totalBytes += size;
  }
  return c;
}

std::string manifest_text(const Client& c) {
  std::string doc = R"({"schema":4,"files":[)";
  for (size_t i = 0; i < c.rel.size(); ++i) {
    if (i) doc += ',';
    doc += R"({"path":")" + c.rel[i] + R"(","size":)" + std::to_string(c.size[i]) + R"(,"sha256":")" + c.sha256[i] +
           R"(","file":"simple/assets/)" + c.sha256[i].substr(0, 2) + "/" + c.sha256[i] + R"("})";
  }
  return doc + "]}";
}

// The document the incremental install writes after a switch: what is on disk now.
std::string state_cache_text(const std::string& root, const Client& c) {
  std::string doc = R"({"schema":4,"files":[)";
  for (size_t i = 0; i < c.rel.size(); ++i) {
    int64_t size = 0, time = 0;
    if (!fs_file_info((root + "/" + c.rel[i]).c_str(), &size, &time)) throw std::runtime_error("lost " + c.rel[i]);
    if (i) doc += ',';
    doc += R"({"path":")" + c.rel[i] + R"(","size":)" + std::to_string(size) + R"(,"mtime":")" +
           std::to_string(time) + R"(","sha256":")" + c.sha256[i] + R"("})";
  }
  return doc + "]}";
}

ChannelPointer announcing(const std::string& doc, size_t files, int64_t total) {
  ChannelPointer p;
  p.manifestBytes = static_cast<int64_t>(doc.size());
  sha256_hex_of_buffer(doc.data(), doc.size(), p.manifestSha256);
  p.manifestFileCount = static_cast<uint32_t>(files);
  p.manifestTotalBytes = total;
  return p;
}

void load_manifest(const std::string& doc, size_t files, int64_t total, SharedFileManifest* m) {
  char err[512];
  if (!manifest_parse(announcing(doc, files, total), doc.data(), doc.size(), m, err, sizeof err)) {
    throw std::runtime_error(std::string("manifest refused: ") + err);
  }
}

// The peak resident memory of this process image. Not ru_maxrss: that keeps the peak of
// the image before the exec, and a child started by posix_spawn shares the parent's memory
// until then, so it would begin at the parent's peak.
long max_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

// Child: reads the manifest text and the game root's state cache as an update does, and
// prints the growth of its peak resident memory in KiB.
int run_memory_worker(const std::string& manifest_path, const std::string& root, int64_t files, int64_t total) {
  const long before = max_rss_kib();
  SharedFileManifest m;
  {
    std::string doc = bench::read_whole(manifest_path);
    load_manifest(doc, static_cast<size_t>(files), total, &m);
  }
  FileStateCache cache;
  state_cache_load(root.c_str(), &cache);
  if (cache.entries.size() != m.entries.size()) throw std::runtime_error("state cache not loaded whole");
  std::printf("%ld\n", max_rss_kib() - before);
  return 0;
}

Measure run_child(const std::vector<std::string>& argv, const std::string& stdout_path) {
  std::vector<char*> args = bench::exec_args(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return bench::wait_measured(pid, t0, argv[0]);
}

// When the index pass reported last: the hashing starts right after its final report.
void stamp_indexing(int32_t, int64_t, int64_t, double, double, int32_t, int32_t, const char* text, void* user) {
  if (text && std::strstr(text, "索引")) *static_cast<Clock::time_point*>(user) = Clock::now();
}

struct ScanTimes {
  double wall = 0;     // the whole local_index_scan
  double hashing = 0;  // from the end of the index pass to the end of the scan
};

ScanTimes time_scan(UpdateSession* s, SharedFileManifest* m, FileStateCache* cache, LocalIndexOutcome* out) {
  char err[512];
  const auto t0 = Clock::now();
  Clock::time_point indexed = t0;
  const int ok = local_index_scan(s, m, cache, stamp_indexing, &indexed, out, err, sizeof err);
  const auto t1 = Clock::now();
  if (!ok) throw std::runtime_error(std::string("local_index_scan: ") + err);
  return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t1 - indexed).count()};
}

int run_driver(int argc, char** argv) {
  int64_t files = 100000, mean_size = 2048, rounds = 3;
  bench::CommandLine cl("index_bench", "usage: index_bench [--files N] [--size BYTES[K|M|G]] [--rounds R]\n");
  cl.parse(argc, argv, {{"--files", &files}, {"--size", &mean_size}, {"--rounds", &rounds}});
  if (files < 1 || files > 100000) cl.usage("--files must be 1 to 100000");
  if (mean_size < 2) cl.usage("--size must be at least 2");
  if (rounds < 1) cl.usage("--rounds must be at least 1");

  test::TempDir work;
  const std::string root = work.sub("game");
  std::printf("generating %" PRId64 " files of %" PRId64 " bytes on average in %s...\n", files, mean_size,
              root.c_str());
  std::fflush(stdout);
  auto t0 = Clock::now();
  const Client client = generate(root, files, mean_size);
  const std::string manifest = manifest_text(client);
  write_file(work.sub("manifest.json"), manifest);
  write_file(root + "/" + kStateCacheFileName, state_cache_text(root, client));
  std::printf("generated in %.1f s: %.1f MiB of files, manifest %.1f MiB\n\n", since(t0),
              static_cast<double>(client.totalBytes) / kMiB, static_cast<double>(manifest.size()) / kMiB);

  // ---- memory, in a fresh process ------------------------------------------------------
  char self[4096];
  const ssize_t self_len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_len <= 0) throw std::runtime_error("cannot find own executable");
  self[self_len] = '\0';
  const std::string rss_out = work.sub("rss.txt");
  run_child({self, "--memory-worker", work.sub("manifest.json"), root, std::to_string(files),
             std::to_string(client.totalBytes)},
            rss_out);
  const double load_mb = std::stod(bench::read_whole(rss_out)) * 1024.0 / 1e6;

  // ---- index pass with a valid cache, against find ------------------------------------
  UpdateSession session;
  std::snprintf(session.gameRoot, sizeof session.gameRoot, "%s", root.c_str());
  SharedFileManifest m;
  load_manifest(manifest, client.rel.size(), client.totalBytes, &m);
  FileStateCache cache;
  state_cache_load(root.c_str(), &cache);
  if (cache.entries.size() != m.entries.size()) throw std::runtime_error("state cache not loaded whole");

  const std::vector<std::string> find_argv = {"find", root, "-printf", "%s %T@\\n"};
  run_child(find_argv, "/dev/null");  // both start with the tree's metadata in memory
  double best_scan = 1e9, best_find = 1e9;
  for (int64_t r = 0; r < rounds; ++r) {
    LocalIndexOutcome out;
    for (FileStateEntry& e : cache.entries) e.seen = 0;
    const double scan = time_scan(&session, &m, &cache, &out).wall;
    if (out.resolvedCount != static_cast<int32_t>(files)) throw std::runtime_error("the cache did not vouch for all");
    for (const SharedFileEntry& e : m.entries) {
      if (e.needsUpdate) throw std::runtime_error(e.path + " needs an update");
    }
    const Measure find = run_child(find_argv, "/dev/null");
    std::printf("round %" PRId64 "  index pass %7.3f s   find %7.3f s\n", r + 1, scan, find.wall);
    std::fflush(stdout);
    best_scan = std::min(best_scan, scan);
    best_find = std::min(best_find, find.wall);
  }

  // ---- verification without a cache, against sha256sum -------------------------------
  {
    std::string list;
    for (const std::string& rel : client.rel) list += root + "/" + rel + '\0';
    write_file(work.sub("files.list"), list);
  }
  const int64_t per_process = std::max<int64_t>(1, std::min<int64_t>(2000, (files + 1) / 2));
  const std::vector<std::string> sum_argv = {"sh", "-c",
                                             "exec xargs -0 -P 2 -n " + std::to_string(per_process) +
                                                 " sha256sum < '" + work.sub("files.list") + "'"};
  const double mb = static_cast<double>(client.totalBytes) / 1e6;
  double best_hash = 1e9, best_whole = 1e9, best_sum = 1e9;
  for (int64_t r = 0; r < rounds; ++r) {
    LocalIndexOutcome out;
    const ScanTimes t = time_scan(&session, &m, nullptr, &out);
    for (const SharedFileEntry& e : m.entries) {
      if (e.needsUpdate) throw std::runtime_error(e.path + " failed its digest");
    }
    const Measure sum = run_child(sum_argv, "/dev/null");
    std::printf("round %" PRId64 "  workers %7.3f s (%6.1f MB/s), whole scan %7.3f s   2x sha256sum %7.3f s (%6.1f MB/s)\n",
                r + 1, t.hashing, mb / t.hashing, t.wall, sum.wall, mb / sum.wall);
    std::fflush(stdout);
    best_hash = std::min(best_hash, t.hashing);
    best_whole = std::min(best_whole, t.wall);
    best_sum = std::min(best_sum, sum.wall);
  }

  std::printf("\n%" PRId64 " files, %.1f MB, best of %" PRId64 " rounds\n", files, mb, rounds);
  std::printf("index pass, valid cache:   %8.3f s   find %8.3f s   ratio %.2fx (target <= %.1fx)\n", best_scan,
              best_find, best_scan / best_find, kIndexTarget);
  std::printf("manifest + cache loaded:   %8.1f MB peak resident growth (target < %.0f MB)\n", load_mb,
              kMemoryTargetMB);
  std::printf("hashing without a cache:   %8.1f MB/s   2x sha256sum %8.1f MB/s   ratio %.2fx (target >= %.1fx)\n",
              mb / best_hash, mb / best_sum, best_sum / best_hash, kHashTarget);
  std::printf("  with the index pass:     %8.1f MB/s                              ratio %.2fx\n", mb / best_whole,
              best_sum / best_whole);
  return 0;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("index_bench", [&] {
    if (argc == 6 && std::strcmp(argv[1], "--memory-worker") == 0) {
      return kex::run_memory_worker(argv[2], argv[3], std::stoll(argv[4]), std::stoll(argv[5]));
    }
    return kex::run_driver(argc, argv);
  });
}
