// A first install of a client of many small files from a file-level channel (schema 4),
// served in turn by `kexchannel serve` (its server, started in this process) and by nginx,
// both over plain HTTP on loopback. The launcher is the same for both, so the ratio of the
// wall times is the servers': many small files make it a measure of the time each request
// waits for its answer, not of throughput.
//
// The launcher runs as a measured child (wall time and its own CPU seconds from wait4). The
// servers are not counted. Generating and publishing the client are not timed.
//
// Usage: serve_bench [--files N] [--size BYTES[K|M|G]] [--rounds R] [--launcher PATH]
// Defaults: 50000 files in 200M, one round, the KexLauncher of this build tree. With several
// rounds (each one kexchannel serve, then nginx, on fresh game directories) the summary takes
// the best wall time of each side.
//
// Everything lives in a temporary directory under $TMPDIR, removed at the end; it needs
// about four times --size free there. On a disk the flushes of publishing and installing
// take most of the time on both sides; TMPDIR=/dev/shm leaves the servers' answer times to
// show.
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fs/fs.h"
#include "kexchannel/lib/serve.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using bench::Clock;
using bench::kMiB;
using bench::Measure;
using bench::since;

// Within this factor of nginx, a demo or a benchmark served by kexchannel measures the
// launcher rather than the server.
constexpr double kWallTarget = 1.5;

const bench::CommandLine kCommandLine(
    "serve_bench", "usage: serve_bench [--files N] [--size BYTES[K|M|G]] [--rounds R] [--launcher PATH]\n");

struct Options {
  int64_t files = 50000;
  int64_t size = 200 * kMiB;
  int64_t rounds = 1;
  std::string launcher = KEX_LAUNCHER_BIN;
};

Options parse_options(int argc, char** argv) {
  Options o;
  kCommandLine.parse(argc, argv,
                     {{"--files", &o.files}, {"--size", &o.size}, {"--rounds", &o.rounds}, {"--launcher", &o.launcher}});
  if (o.files < 2 || o.files >= 1000000) kCommandLine.usage("--files out of range");
  if (o.size < o.files) kCommandLine.usage("--size must give every file at least a byte");
  if (o.rounds < 1 || o.rounds > 20) kCommandLine.usage("--rounds out of range");
  return o;
}

Measure install(const std::string& launcher, const std::string& game, const std::string& base) {
  fs_remove_tree(game.c_str());
  if (!fs_make_dirs(game.c_str())) throw std::runtime_error("mkdir " + game);
  bool success = false;
  std::vector<std::string> protocol;
  auto on_line = [&](const std::string& line) {
    if (line.rfind("PROGRESS", 0) == 0 || line.rfind("STAGE=", 0) == 0) return;
    if (line == "SUCCESS") success = true;
    protocol.push_back(line);
  };
  ::sync();  // every run starts with the previous one's writes on disk
  Measure m;
  try {
    m = bench::run_measured({launcher, "--headless", "--root", game, "--source", base}, "", on_line);
  } catch (...) {
    for (const std::string& l : protocol) std::fprintf(stderr, "  | %s\n", l.c_str());
    throw;
  }
  if (!success) {
    for (const std::string& l : protocol) std::fprintf(stderr, "  | %s\n", l.c_str());
    throw std::runtime_error("KexLauncher exited 0 without SUCCESS");
  }
  return m;
}

void print_row(const char* name, const Measure& m, int64_t files) {
  std::printf("  %-24s %8.2f s %9.0f files/s  launcher cpu %7.2f s\n", name, m.wall,
              static_cast<double>(files) / m.wall, m.cpu);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse_options(argc, argv);

  test::TempDir work;
  const std::string client = work.sub("client");
  const std::string channel = work.sub("channel");
  std::printf("generating a sample client of %.0f MiB in %" PRId64 " files...\n",
              static_cast<double>(opt.size) / kMiB, opt.files);
  std::fflush(stdout);
  auto t0 = Clock::now();
  bench::write_sample_client(client, opt.size, opt.files);
  std::printf("  done in %.1f s; publishing it (schema 4)...\n", since(t0));
  std::fflush(stdout);
  t0 = Clock::now();
  bench::publish_client({client, channel, "1.0.0", 4});
  fs_remove_tree(client.c_str());
  std::printf("  done in %.1f s\n", since(t0));

  test::NginxServer nginx(channel);
  publisher::ChannelServer ours;
  publisher::ServeOptions serve_options;
  std::string err;
  serve_options.channelDir = channel;
  if (!ours.start(serve_options, &err)) throw std::runtime_error("kexchannel serve: " + err);
  const std::string ours_base = "http://127.0.0.1:" + std::to_string(ours.port());
  std::printf("kexchannel serve at %s, nginx at %s\n\n", ours_base.c_str(), nginx.base_url_http().c_str());

  const std::string launcher_dir = work.sub("launcher");
  const std::string launcher = launcher_dir + "/KexLauncher";
  if (!fs_make_dirs(launcher_dir.c_str())) throw std::runtime_error("mkdir " + launcher_dir);
  std::filesystem::copy_file(opt.launcher, launcher);
  const std::string game = work.sub("game");

  Measure ours_best;
  Measure nginx_best;
  for (int64_t round = 1; round <= opt.rounds; ++round) {
    std::printf("round %" PRId64 " of %" PRId64 "\n", round, opt.rounds);
    const Measure o = install(launcher, game, ours_base);
    print_row("from kexchannel serve", o, opt.files);
    if (round == 1 || o.wall < ours_best.wall) ours_best = o;
    const Measure n = install(launcher, game, nginx.base_url_http());
    print_row("from nginx", n, opt.files);
    if (round == 1 || n.wall < nginx_best.wall) nginx_best = n;
  }
  ours.stop();

  const double ratio = ours_best.wall / nginx_best.wall;
  std::printf("\nfirst install of %" PRId64 " files (%.0f MiB), schema 4, plain HTTP%s\n", opt.files,
              static_cast<double>(opt.size) / kMiB, opt.rounds > 1 ? ", best of each side" : "");
  std::printf("  kexchannel serve %8.2f s\n  nginx            %8.2f s\n", ours_best.wall, nginx_best.wall);
  std::printf("wall kexchannel serve/nginx  x%.2f  (target at most %.2f: %s)\n", ratio, kWallTarget,
              ratio <= kWallTarget ? "met" : "MISSED");
  return 0;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("serve_bench", [&] { return kex::run(argc, argv); });
}
