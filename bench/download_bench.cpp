// Downloads one set of files three ways from the same nginx over HTTPS on loopback, in one
// run, and compares them:
//   - download_files: the launcher's parallel download, every digest verified; the chunks
//     in one call, then the large file alone (so that it is fetched as 4 MiB parts);
//   - aria2c -j12 over the same file list;
//   - curl --parallel --parallel-max 12 over the same file list (verifies nothing).
// Each client runs as a child process, so wall time, CPU seconds (user + system) and peak
// resident memory come from wait4 for that process alone. nginx is shared and not counted.
//
// Usage: download_bench [--chunks N] [--big-mib M] [--rounds R]
// Defaults: 43 chunks of 24 MiB (just over 1 GiB) and one 256 MiB file. The data lives in a
// temporary directory under $TMPDIR and is removed at the end. To profile the launcher's
// side, KEX_BENCH_WRAP="perf record -g -o /tmp/dl.perf" runs its child under that command.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/download_scheduler.h"
#include "net/http.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kex {
namespace {

using bench::kMiB;
using bench::Measure;

constexpr int64_t kChunkBytes = 24 * kMiB;

struct Item {
  std::string remote;  // channel-relative path
  int64_t size = 0;
  std::string sha256;
  bool split = false;  // the large file, fetched in its own call
};

// Incompressible, reproducible bytes.
struct Noise {
  uint64_t state;
  void fill(char* p, size_t n) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      const uint64_t v = state * 2685821657736338717ull;
      std::memcpy(p + i, &v, 8);
    }
  }
};

Item make_file(const std::string& root, const std::string& remote, int64_t size, uint64_t seed) {
  const std::string path = root + "/" + remote;
  if (!fs_make_parent_dirs(path.c_str())) throw std::runtime_error("mkdir " + path);
  std::FILE* f = fs_open(path.c_str(), "wb");
  if (!f) throw std::runtime_error("create " + path);
  Noise noise{seed * 0x9E3779B97F4A7C15ull + 1};
  Sha256Context ctx;
  sha256_init(&ctx);
  std::vector<char> block(static_cast<size_t>(kMiB));
  for (int64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, kMiB));
    noise.fill(block.data(), block.size());
    sha256_update(&ctx, block.data(), n);
    if (std::fwrite(block.data(), 1, n, f) != n) throw std::runtime_error("write " + path);
    left -= static_cast<int64_t>(n);
  }
  if (std::fclose(f) != 0) throw std::runtime_error("close " + path);
  Item item;
  item.remote = remote;
  item.size = size;
  char hex[SHA256_HEX_SIZE];
  sha256_final_hex(&ctx, hex);
  item.sha256 = hex;
  return item;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("write " + path);
}

// ---- the launcher's side, run in a child process -------------------------------------

// manifest lines: "<remote> <size> <sha256> <whole|split>"
int run_worker(const char* manifest, const char* out_dir, const char* base_url, const char* ca_file) {
  std::ifstream in(manifest);
  std::vector<Item> items;
  std::string remote, sha, kind;
  int64_t size = 0;
  while (in >> remote >> size >> sha >> kind) items.push_back({remote, size, sha, kind == "split"});

  http_set_extra_ca_file(ca_file);
  UpdateSession session;
  std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", base_url);
  session.baseUrlCount = 1;

  int64_t total = 0;
  for (const Item& i : items) total += i.size;
  int64_t done = 0;
  int32_t files_done = 0;
  for (bool split : {false, true}) {
    std::vector<DownloadRequest> requests;
    for (const Item& i : items) {
      if (i.split != split) continue;
      DownloadRequest& r = requests.emplace_back();
      r.remotePath = i.remote.c_str();
      r.localPath = std::string(out_dir) + "/" + i.remote;
      r.size = i.size;
      std::snprintf(r.sha256, sizeof r.sha256, "%s", i.sha256.c_str());
      r.verify = 1;
    }
    if (requests.empty()) continue;
    char err[512] = "";
    const auto t0 = std::chrono::steady_clock::now();
    if (!download_files(&session, requests.data(), static_cast<int32_t>(requests.size()), done, total, files_done,
                        static_cast<int32_t>(items.size()), "bench", nullptr, nullptr, err, sizeof err)) {
      std::fprintf(stderr, "download_files failed: %s\n", err);
      return 1;
    }
    std::fprintf(stderr, "  download_files: %zu %s in %.2f s\n", requests.size(), split ? "split file" : "whole files",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    for (const DownloadRequest& r : requests) done += r.size;
    files_done += static_cast<int32_t>(requests.size());
  }
  return 0;
}

// ---- the driver ------------------------------------------------------------------------

Measure run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args = bench::exec_args(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::sync();  // every client starts with the previous client's writes on disk
  const auto t0 = bench::Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return bench::wait_measured(pid, t0, argv[0]);
}

void check_output(const std::string& out_dir, const std::vector<Item>& items, const char* who) {
  for (const Item& i : items) {
    const std::string path = out_dir + "/" + i.remote;
    if (fs_file_size(path.c_str()) != i.size) throw std::runtime_error(std::string(who) + " left a bad " + path);
  }
}

int64_t flag_value(int argc, char** argv, const char* name, int64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtoll(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

int run_driver(int argc, char** argv) {
  // A reader of the output that goes away must not end the run before the data is removed.
  std::signal(SIGPIPE, SIG_IGN);
  const int64_t chunks = flag_value(argc, argv, "--chunks", 43);
  const int64_t big_mib = flag_value(argc, argv, "--big-mib", 256);
  const int64_t rounds = flag_value(argc, argv, "--rounds", 1);

  test::TempDir work;
  const std::string root = work.sub("www");
  std::vector<Item> items;
  std::printf("generating %" PRId64 " chunks of 24 MiB and one %" PRId64 " MiB file...\n", chunks, big_mib);
  std::fflush(stdout);
  for (int64_t i = 0; i < chunks; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "simple/releases/chunk-%04" PRId64 ".part", i);
    items.push_back(make_file(root, name, kChunkBytes, static_cast<uint64_t>(i) + 1));
  }
  if (big_mib > 0) {
    items.push_back(make_file(root, "simple/assets/big.pak", big_mib * kMiB, 999));
    items.back().split = true;
  }
  int64_t total = 0;
  for (const Item& i : items) total += i.size;

  test::NginxServer server(root);
  const std::string base = server.base_url();
  const std::string ca = server.ca_file();

  std::ostringstream manifest, aria_list, curl_config;
  for (const Item& i : items) {
    manifest << i.remote << ' ' << i.size << ' ' << i.sha256 << ' ' << (i.split ? "split" : "whole") << '\n';
    aria_list << base << '/' << i.remote << "\n  out=" << i.remote << '\n';
    curl_config << "url = \"" << base << '/' << i.remote << "\"\noutput = \"" << work.sub("out/") << i.remote
                << "\"\n";
  }
  write_file(work.sub("manifest.txt"), manifest.str());
  write_file(work.sub("aria2.txt"), aria_list.str());
  write_file(work.sub("curl.txt"), curl_config.str());
  const std::string out = work.sub("out");

  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find own executable");
  self[n] = '\0';

  struct Client {
    const char* name;
    std::vector<std::string> argv;
    Measure best;
    bool measured = false;
  };
  std::vector<Client> clients = {
      {"download_files", {self, "--worker", work.sub("manifest.txt"), out, base, ca}, {}, false},
      {"aria2c -j12",
       {"aria2c", "-i", work.sub("aria2.txt"), "-d", out, "-j12", "--ca-certificate=" + ca, "-q",
        "--console-log-level=error", "--allow-overwrite=true", "--auto-file-renaming=false"},
       {},
       false},
      {"curl --parallel-max 12",
       {"curl", "--parallel", "--parallel-max", "12", "--cacert", ca, "--create-dirs", "--fail", "-s", "-S", "--no-progress-meter",
        "-K", work.sub("curl.txt")},
       {},
       false},
  };

  bench::apply_bench_wrap(&clients[0].argv);

  for (int64_t round = 0; round < rounds; ++round) {
    for (Client& c : clients) {
      fs_remove_tree(out.c_str());
      if (!fs_make_dirs(out.c_str())) throw std::runtime_error("mkdir " + out);
      const Measure m = run_child(c.argv);
      check_output(out, items, c.name);
      std::printf("round %" PRId64 " %-24s %7.2f s  %7.1f MB/s  cpu %6.2f s  peak rss %6.1f MiB\n", round + 1, c.name,
                  m.wall, static_cast<double>(total) / 1e6 / m.wall, m.cpu, m.maxRssKiB / 1024.0);
      std::fflush(stdout);
      if (!c.measured || m.wall < c.best.wall) c.best = m;
      c.measured = true;
    }
  }
  fs_remove_tree(out.c_str());

  const Measure& ours = clients[0].best;
  std::printf("\n%.2f GiB in %zu files (best of %" PRId64 " rounds)\n", static_cast<double>(total) / (1024.0 * kMiB),
              items.size(), rounds);
  std::printf("%-24s %9s %10s %8s %10s\n", "client", "wall s", "MB/s", "cpu s", "peak MiB");
  for (const Client& c : clients) {
    std::printf("%-24s %9.2f %10.1f %8.2f %10.1f\n", c.name, c.best.wall, static_cast<double>(total) / 1e6 / c.best.wall,
                c.best.cpu, c.best.maxRssKiB / 1024.0);
  }
  for (size_t i = 1; i < clients.size(); ++i) {
    const Measure& peer = clients[i].best;
    std::printf("vs %-22s throughput x%.2f   cpu-seconds x%.2f (ours / theirs)\n", clients[i].name,
                peer.wall / ours.wall, ours.cpu / peer.cpu);
  }
  return 0;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("download_bench", [&] {
    if (argc == 6 && std::strcmp(argv[1], "--worker") == 0) {
      return kex::run_worker(argv[2], argv[3], argv[4], argv[5]);
    }
    return kex::run_driver(argc, argv);
  });
}
