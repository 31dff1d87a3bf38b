// A patch of the demo's sample client, and what travels for it: bytes received against the
// bytes of the files that changed.
//
// The client (build/dev/bin/kexsample's shape): --size bytes in --files files, release 2
// with --change of the files changed (some removed, as many added) and a new Client.exe.
// With --exe BYTES, Client.exe also carries that much program code (it compresses), of which
// release 2 changes 3% in three places: a patched program rather than only a new version.
//
// The same two releases are published (schema 4) into two channels, whose program packages
// differ only in how the publisher makes them:
//   - before: the files deflated where that pays, chunks of at most 24 MiB (the cut every
//     package had, so a small program package is one chunk);
//   - now:    the publisher's defaults for the program package.
// For each channel, served by nginx over plain HTTP on loopback: the launcher installs
// release 1 into an empty game directory, then updates it to release 2. The update's bytes
// received are the body bytes nginx logged for its requests; the changed bytes are the sizes
// of release 2's files whose content is new (changed or added, Client.exe included).
//
// Usage: program_patch_bench [--size BYTES[K|M|G]] [--files N] [--change FRACTION]
//                            [--exe BYTES[K|M|G]] [--launcher PATH]
// Defaults: 64M in 300 files, 0.03, no extra program code, the KexLauncher of this build tree.
// Everything lives in a temporary directory under $TMPDIR, removed at the end.
#include <cjson/cJSON.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fs/fs.h"
#include "kexchannel/lib/publish.h"
#include "sample_client/sample_client.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using bench::kMiB;

// Bytes received by a patch against the bytes of the files it changes.
constexpr double kBytesTarget = 1.2;

const bench::CommandLine kCommandLine(
    "program_patch_bench",
    "usage: program_patch_bench [--size BYTES[K|M|G]] [--files N] [--change FRACTION]\n"
    "                           [--exe BYTES[K|M|G]] [--launcher PATH]\n");

struct Options {
  int64_t size = 64 * kMiB;
  int64_t files = 300;
  std::string change = "0.03";
  int64_t exe = 0;
  std::string launcher = KEX_LAUNCHER_BIN;
};

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Machine code as a compiler leaves it: short instructions from a small set, so it compresses.
std::string program_code(size_t n, uint64_t seed) {
  const std::string ops[] = {"\x48\x89\xe5", "\xe8", "\x48\x8b\x45", "\xc3", "\x55", "\x0f\x1f\x44", "\x48\x83\xec"};
  std::string s;
  uint64_t state = seed;
  while (s.size() < n) {
    const uint64_t v = splitmix(&state);
    s += ops[v % 7];
    s.push_back(static_cast<char>(v >> 61));
  }
  s.resize(n);
  return s;
}

std::map<std::string, std::string> files_of(const std::string& root) {
  std::map<std::string, std::string> out;
  bench::for_each_file(root, [&](const std::filesystem::directory_entry& e, const std::string& rel) {
    out[rel] = bench::read_whole(e.path().string());
  });
  return out;
}

void append_program_code(const std::string& client, const std::string& code) {
  const std::string path = client + "/Client.exe";
  const auto when = std::filesystem::last_write_time(path);
  test::write_text(path, bench::read_whole(path) + code);
  std::filesystem::last_write_time(path, when);
}

struct Received {
  int64_t documents = 0;  // pointer and manifest
  int64_t shared = 0;
  int64_t program = 0;
  size_t requests = 0;
  int64_t total() const { return documents + shared + program; }
};

Received tally(const std::vector<test::AccessEntry>& log, size_t from) {
  Received r;
  for (size_t i = from; i < log.size(); ++i) {
    const test::AccessEntry& e = log[i];
    ++r.requests;
    if (e.path.rfind("/simple/assets/", 0) == 0) {
      r.shared += e.body_bytes;
    } else if (e.path.rfind("/simple/releases/", 0) == 0) {
      r.program += e.body_bytes;
    } else {
      r.documents += e.body_bytes;
    }
  }
  return r;
}

struct Package {
  int64_t bytes = 0;
  int chunks = 0;
};

Package program_package(const std::string& channel) {
  cJSON* doc = bench::read_json(channel + "/simple/latest.json");
  const cJSON* entry = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "platforms"), "win-x64");
  Package p;
  p.bytes = static_cast<int64_t>(cJSON_GetNumberValue(cJSON_GetObjectItem(entry, "bytes")));
  p.chunks = cJSON_GetArraySize(cJSON_GetObjectItem(entry, "chunks"));
  cJSON_Delete(doc);
  return p;
}

void publish(const std::string& client, const std::string& channel, const char* version, bool before) {
  publisher::PublishOptions o;
  o.clientDir = client;
  o.channelDir = channel;
  o.version = version;
  o.schema = 4;
  if (before) {
    o.programStored = false;
    o.programChunkSize = publisher::DEFAULT_CHUNK_SIZE;
  }
  publisher::PublishStats stats;
  std::string err;
  if (!publisher::publish_client(o, &stats, &err)) throw std::runtime_error("publish " + std::string(version) + ": " + err);
}

double mb(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options opt;
  kCommandLine.parse(argc, argv,
                     {{"--size", &opt.size},
                      {"--files", &opt.files},
                      {"--change", &opt.change},
                      {"--exe", &opt.exe},
                      {"--launcher", &opt.launcher}});
  const double change = std::stod(opt.change);
  if (opt.files < 3 || opt.files > 100000 || opt.size < opt.files || change <= 0 || change > 1 || opt.exe < 0 ||
      opt.exe > 64 * kMiB) {
    kCommandLine.usage("out of range");
  }

  test::TempDir work;
  const std::string r1 = work.sub("r1"), r2 = work.sub("r2");
  for (int release : {1, 2}) {
    sample::SampleOptions s;
    s.totalBytes = opt.size;
    s.fileCount = static_cast<int32_t>(opt.files);
    s.release = release;
    s.changeFraction = change;
    std::string err;
    if (!sample::write_sample_client(release == 1 ? r1 : r2, s, &err)) throw std::runtime_error(err);
  }
  if (opt.exe > 0) {
    const std::string code = program_code(static_cast<size_t>(opt.exe), 1);
    std::string patched = code;
    for (size_t place = 1; place <= 3; ++place) {
      patched.replace(patched.size() * place / 4, patched.size() / 100,
                      program_code(patched.size() / 100, 100 + place));
    }
    append_program_code(r1, code);
    append_program_code(r2, patched);
  }
  const std::map<std::string, std::string> old_files = files_of(r1), new_files = files_of(r2);
  int64_t changed = 0, changed_files = 0, total = 0;
  for (const auto& [rel, data] : new_files) {
    total += static_cast<int64_t>(data.size());
    auto old = old_files.find(rel);
    if (old != old_files.end() && old->second == data) continue;
    changed += static_cast<int64_t>(data.size());
    ++changed_files;
  }
  std::printf("sample client: %.1f MB in %zu files; release 2 changes or adds %" PRId64 " files, %.2f MB%s\n\n",
              mb(total), new_files.size(), changed_files, mb(changed),
              opt.exe > 0 ? " (Client.exe whole, of which 3% differs)" : "");

  const std::string launcher_dir = work.sub("launcher");
  if (!fs_make_dirs(launcher_dir.c_str())) throw std::runtime_error("mkdir " + launcher_dir);
  const std::string launcher = launcher_dir + "/KexLauncher";
  std::filesystem::copy_file(opt.launcher, launcher);

  std::printf("%-8s %14s %14s %14s %14s %10s %8s\n", "publish", "package", "received", "  of it program",
              "  of it shared", "requests", "ratio");
  double ratio_before = 0, ratio_now = 0;
  for (bool before : {true, false}) {
    const std::string name = before ? "before" : "now";
    const std::string channel = work.sub("channel-" + name);
    const std::string game = work.sub("game-" + name);
    if (!fs_make_dirs(game.c_str())) throw std::runtime_error("mkdir " + game);
    publish(r1, channel, "1.0.1", before);
    test::NginxServer server(channel);
    const std::vector<std::string> run_launcher = {launcher, "--headless", "--root", game, "--source",
                                                   server.base_url_http()};
    bench::run_measured(run_launcher, work.sub("install-" + name + ".out"));
    publish(r2, channel, "1.0.2", before);
    const Package package = program_package(channel);
    const size_t logged = server.access_log(1).size();
    bench::run_measured(run_launcher, work.sub("update-" + name + ".out"));
    const Received got = tally(server.access_log(logged + 1), logged);
    const double ratio = static_cast<double>(got.total()) / static_cast<double>(changed);
    (before ? ratio_before : ratio_now) = ratio;
    char shape[48];
    std::snprintf(shape, sizeof shape, "%.2f MB/%d", mb(package.bytes), package.chunks);
    std::printf("%-8s %14s %11.2f MB %11.2f MB %11.2f MB %10zu %7.2fx\n", name.c_str(), shape, mb(got.total()),
                mb(got.program), mb(got.shared), got.requests, ratio);
    if (files_of(game).at("Client.exe") != new_files.at("Client.exe")) {
      throw std::runtime_error(name + ": the game directory's Client.exe is not release 2's");
    }
  }
  std::printf("\nreceived / changed bytes: %.2fx now, %.2fx before (target %.1fx)\n", ratio_now, ratio_before,
              kBytesTarget);
  return 0;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) { return kex::bench::run_main("program_patch_bench", [&] { return kex::run(argc, argv); }); }
