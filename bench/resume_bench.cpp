// What hard kills cost a first install: how many bytes the server has to send, against the
// bytes the channel publishes, when the launcher is killed (SIGKILL) again and again until a
// run gets through.
//
// A sample client is generated and published (not timed); the channel is served by the
// scripted test server on 127.0.0.1, every chunk throttled per connection, and that server
// counts the body bytes it hands to the network. Then `KexLauncher --headless --root <dir>
// --source <url> --no-self-update` runs in a loop, each run killed after a fixed time, until
// one run exits by itself. Printed: the runs, the published bytes, the chunk bytes served and
// their ratio. Whatever a killed run had received but not yet written counts as served: the
// figure is what the player's line carried.
//
// Usage: resume_bench [--size BYTES[K|M|G]] [--files N] [--chunk-size BYTES[K|M]] [--schema 2|3]
//                     [--rate BYTES_PER_S[K|M]] [--kill-after MS] [--fixed-cuts] [--launcher PATH]
// Defaults: 100M in 200 files, 8M chunks, schema 2, 4000000 bytes/s per connection, a kill
// every 1200 ms, the KexLauncher of this build tree. The publisher cuts packages by content
// (chunks between a quarter of the chunk size and the chunk size); --fixed-cuts re-cuts every
// package at exactly the chunk size afterwards, as a publisher with plain cuts would.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using bench::Clock;
using bench::kMiB;
using bench::read_whole;

constexpr int kMaxRuns = 200;
constexpr char kReleasePrefix[] = "/simple/releases/";

const bench::CommandLine kCommandLine(
    "resume_bench",
    "usage: resume_bench [--size BYTES[K|M|G]] [--files N] [--chunk-size BYTES[K|M]] [--schema 2|3]\n"
    "                    [--rate BYTES_PER_S[K|M]] [--kill-after MS] [--fixed-cuts] [--launcher PATH]\n");

struct Options {
  int64_t size = 100 * kMiB;
  int64_t files = 200;
  int64_t chunkSize = 8 * kMiB;
  int64_t schema = 2;
  int64_t rate = 4000000;
  int64_t killAfterMs = 1200;
  bool fixedCuts = false;
  std::string launcher = KEX_LAUNCHER_BIN;
};

Options parse_options(int argc, char** argv) {
  Options o;
  kCommandLine.parse(argc, argv,
                     {{"--size", &o.size},
                      {"--files", &o.files},
                      {"--chunk-size", &o.chunkSize},
                      {"--schema", &o.schema},
                      {"--rate", &o.rate},
                      {"--kill-after", &o.killAfterMs},
                      {"--launcher", &o.launcher},
                      {"--fixed-cuts", &o.fixedCuts}});
  if (o.files < 2 || o.files > 100000) kCommandLine.usage("--files out of range");
  if (o.schema != 2 && o.schema != 3) kCommandLine.usage("--schema must be 2 or 3");
  if (o.rate < 20) kCommandLine.usage("--rate too small");
  if (o.killAfterMs < 100) kCommandLine.usage("--kill-after too small");
  return o;
}

// Bytes and chunk count of every package a first install fetches.
void published_packages(const std::string& pointer_file, int64_t* bytes, int64_t* chunks) {
  cJSON* doc = bench::read_json(pointer_file);
  *bytes = 0;
  *chunks = 0;
  bench::for_each_first_install_package(doc, [&](const cJSON* entry, const std::string&) {
    if (!cJSON_IsObject(entry)) return;
    *bytes += static_cast<int64_t>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(entry, "bytes")));
    *chunks += cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(entry, "chunks"));
  });
  cJSON_Delete(doc);
}

// Cuts every package of the pointer again at exactly chunk_size bytes.
void recut_packages(const std::string& channel, int64_t chunk_size) {
  const std::string pointer_file = channel + "/simple/latest.json";
  cJSON* doc = bench::read_json(pointer_file);
  int package = 0;
  bench::for_each_first_install_package(doc, [&](cJSON* entry, const std::string&) {
    if (!cJSON_IsObject(entry)) return;
    std::string whole;
    const cJSON* chunk = nullptr;
    cJSON_ArrayForEach(chunk, cJSON_GetObjectItemCaseSensitive(entry, "chunks")) {
      whole += read_whole(channel + "/" + cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(chunk, "file")));
    }
    cJSON* chunks = cJSON_CreateArray();
    for (size_t at = 0, i = 0; at < whole.size(); at += static_cast<size_t>(chunk_size), ++i) {
      const std::string piece = whole.substr(at, static_cast<size_t>(chunk_size));
      char digest[SHA256_HEX_SIZE];
      sha256_hex_of_buffer(piece.data(), piece.size(), digest);
      const std::string file =
          "simple/releases/fixed-" + std::to_string(package) + "-" + std::to_string(i) + ".bin";
      test::write_text(channel + "/" + file, piece);
      cJSON* c = cJSON_CreateObject();
      cJSON_AddStringToObject(c, "file", file.c_str());
      cJSON_AddNumberToObject(c, "bytes", static_cast<double>(piece.size()));
      cJSON_AddStringToObject(c, "sha256", digest);
      cJSON_AddItemToArray(chunks, c);
    }
    cJSON_ReplaceItemInObjectCaseSensitive(entry, "chunks", chunks);
    ++package;
  });
  char* printed = cJSON_PrintUnformatted(doc);
  test::write_text(pointer_file, printed);
  cJSON_free(printed);
  cJSON_Delete(doc);
}

// How one run of the launcher ended.
struct RunEnd {
  bool killed = false;
  int exitCode = -1;
};

// Starts argv with its output in out_path; kills it (SIGKILL, by its own pid) when it is still
// running after kill_after.
RunEnd run_until(const std::vector<std::string>& argv, const std::string& out_path,
                 std::chrono::milliseconds kill_after) {
  std::vector<char*> args = bench::exec_args(argv);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + out_path);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::dup2(out, STDOUT_FILENO) < 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  const auto deadline = Clock::now() + kill_after;
  RunEnd end;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    end.killed = true;
  } else if (WIFEXITED(status)) {
    end.exitCode = WEXITSTATUS(status);
  }
  return end;
}

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse_options(argc, argv);
  test::TempDir work;
  const std::string client = work.sub("client");
  const std::string channel = work.sub("channel");

  bench::write_sample_client(client, opt.size, opt.files);
  bench::publish_client({client, channel, "1.0.0", static_cast<int>(opt.schema), opt.chunkSize});
  fs_remove_tree(client.c_str());
  if (opt.fixedCuts) recut_packages(channel, opt.chunkSize);

  int64_t published = 0;
  int64_t chunks = 0;
  published_packages(channel + "/simple/latest.json", &published, &chunks);

  // The whole channel from memory; only the chunks are throttled.
  test::FaultServer server;
  bench::for_each_file(channel, [&](const std::filesystem::directory_entry& file, const std::string& rel) {
    const std::string path = "/" + rel;
    test::FaultRoute route;
    route.body = read_whole(file.path().string());
    if (path.rfind(kReleasePrefix, 0) == 0) route.bytesPerSecond = opt.rate;
    server.set_route(path, std::move(route));
  });
  std::printf("%.1f MiB published in %" PRId64 " chunks (%s cuts, chunk size %" PRId64 ", schema %" PRId64
              "); %" PRId64 " bytes/s per connection, a SIGKILL every %" PRId64 " ms\n",
              static_cast<double>(published) / kMiB, chunks, opt.fixedCuts ? "fixed" : "content", opt.chunkSize,
              opt.schema, opt.rate, opt.killAfterMs);
  std::fflush(stdout);

  const std::string game = work.sub("game");
  const std::string out = work.sub("launcher.out");
  const std::vector<std::string> launcher_argv = {opt.launcher, "--headless",     "--root", game,
                                                  "--source",   server.url(""), "--no-self-update"};
  int runs = 0;
  int killed = 0;
  RunEnd end;
  while (runs < kMaxRuns) {
    ++runs;
    end = run_until(launcher_argv, out, std::chrono::milliseconds(opt.killAfterMs));
    if (!end.killed) {
      if (end.exitCode == 0) break;
      std::printf("run %d exited with %d:\n%s\n", runs, end.exitCode, read_whole(out).c_str());
      std::fflush(stdout);
      continue;
    }
    ++killed;
  }
  if (end.killed || end.exitCode != 0) throw std::runtime_error("no run got through");

  int64_t served = 0;
  bench::for_each_file(channel, [&](const std::filesystem::directory_entry&, const std::string& rel) {
    const std::string path = "/" + rel;
    if (path.rfind(kReleasePrefix, 0) == 0) served += server.body_bytes(path);
  });
  std::printf("runs: %d (%d killed); chunk bytes served: %" PRId64 " of %" PRId64 " published: %.3fx\n", runs,
              killed, served, published, static_cast<double>(served) / static_cast<double>(published));
  return 0;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("resume_bench", [&] { return kex::run(argc, argv); });
}
