// A first install of a sample client from nginx over HTTPS on loopback, two ways, in one
// run, compared:
//   - ours: `KexLauncher --headless --root <empty dir> --source <url>`: every chunk fetched
//     and its digest verified, packages joined and extracted, the install made durable;
//   - baseline: `aria2c -j12` fetching the same chunk files, `cat` joining each package's
//     chunks in order into its zip, `unzip -q -o` extracting every zip into one directory.
//     Its figures are the sums of the three phases' wall and CPU times, and the highest
//     peak resident memory of them. It never flushes to disk; the time of a sync right
//     after it is printed beside it and not counted.
// Every program runs as a child process, so wall time, CPU seconds (user + system, all
// threads) and peak resident memory come from wait4 for that process alone. nginx is shared
// and not counted. Generating and publishing the client are not timed.
//
// Afterwards the installed tree is checked against the unzipped one: same files, same
// sizes, same SHA-256 for a sample of them. Files the launcher keeps for itself (hidden
// names in the root, the client configuration it writes) are counted, not compared.
//
// Usage: install_bench [--size BYTES[K|M|G]] [--files N] [--schema 2|3] [--jobs N]
//                      [--split N] [--rounds R] [--launcher PATH] [--http 0|1]
//                      [--shape sample|folders] [--channel DIR]
// Shapes: "sample" (the default) is the sample client generator's; "folders" puts each
// file in a folder of its own ("Data/fNNNNN/fNNNNN.bin") beside one large file
// ("Data/large.bin", 600M) and Client.exe, with 1G in 40000 small files unless --size and
// --files say otherwise (the large file counts in the size, not in the files).
// Defaults: 2049M (just over 2 GiB) in 10000 files, schema 3, aria2c -j12 -x1 -s1
// (--jobs, --split), one round, the KexLauncher of this build tree, HTTPS (--http 1: plain
// HTTP from the same nginx, for both sides). With several rounds
// (each one ours, then the baseline, on fresh directories) the summary takes the best wall
// time of each side, so that other work on a shared machine decides the ratio less; the
// trees compared are those of the last round.
//
// --channel DIR keeps the published channel in DIR after the run and uses it again in
// later runs asking for the same client (shape, size, files and schema, noted in
// DIR/bench-client.txt), so that repeated runs skip generating and publishing it.
//
// Everything else lives in a temporary directory under $TMPDIR, removed at the end; it needs
// about seven times --size free there (at the peak: channel, our game directory with its
// package cache, the baseline's chunks, zips and tree).
// KEX_BENCH_WRAP="perf record -g -o /tmp/install.perf" runs the launcher under that command
// (its peak memory is then the wrapper's).
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "support/nginx_server.h"
#include "support/noise.h"
#include "support/pe_builder.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using bench::Clock;
using bench::kGiB;
using bench::kMiB;
using bench::Measure;
using bench::since;

constexpr double kRssLimitMiB = 128.0;
constexpr double kWallTarget = 0.5;
constexpr int64_t kFoldersLargeFile = 600 * kMiB;

// ---- the channel pointer ---------------------------------------------------------------

struct Package {
  std::string id;
  std::vector<std::string> chunks;  // channel-relative paths, in order
  int64_t bytes = 0;
};

void add_package(const cJSON* obj, const std::string& id, std::vector<Package>* out) {
  const cJSON* chunks = cJSON_GetObjectItemCaseSensitive(obj, "chunks");
  if (!cJSON_IsArray(chunks)) throw std::runtime_error("package " + id + " has no chunk list");
  Package p;
  p.id = id;
  const cJSON* chunk = nullptr;
  cJSON_ArrayForEach(chunk, chunks) {
    const cJSON* file = cJSON_GetObjectItemCaseSensitive(chunk, "file");
    const cJSON* bytes = cJSON_GetObjectItemCaseSensitive(chunk, "bytes");
    if (!cJSON_IsString(file) || !cJSON_IsNumber(bytes)) throw std::runtime_error("bad chunk in package " + id);
    p.chunks.push_back(file->valuestring);
    p.bytes += static_cast<int64_t>(bytes->valuedouble);
  }
  out->push_back(std::move(p));
}

// The packages a first install of the game fetches: the shared files (one package, or one
// per slot) and the game's own platform package.
std::vector<Package> read_packages(const std::string& pointer_file) {
  cJSON* doc = bench::read_json(pointer_file);
  std::vector<Package> packages;
  try {
    bench::for_each_first_install_package(doc, [&](const cJSON* entry, const std::string& id) {
      if (id == "win-x64" && !cJSON_IsObject(entry)) throw std::runtime_error("the pointer has no win-x64 package");
      add_package(entry, id, &packages);
    });
  } catch (...) {
    cJSON_Delete(doc);
    throw;
  }
  cJSON_Delete(doc);
  return packages;
}

// ---- comparing the installed trees -----------------------------------------------------

struct TreeFile {
  int64_t size = 0;
};

std::map<std::string, TreeFile> list_tree(const std::string& root) {
  std::map<std::string, TreeFile> files;
  bench::for_each_file(root, [&](const std::filesystem::directory_entry& file, const std::string& rel) {
    files[rel].size = static_cast<int64_t>(file.file_size());
  });
  return files;
}

// Files of the launcher's own in the game directory: hidden names in the root (its cache,
// locks and result document) and the client configuration it writes.
bool launcher_owned(const std::string& rel) { return rel[0] == '.' || rel == "Kex2Config.ini"; }

std::string file_digest(const std::string& path) {
  char hex[SHA256_HEX_SIZE];
  if (!sha256_hex_of_file(path.c_str(), hex)) throw std::runtime_error("cannot hash " + path);
  return hex;
}

struct TreeComparison {
  size_t files = 0;                   // in the reference tree
  int64_t bytes = 0;                  // ...and their sizes together
  size_t hashed = 0;                  // compared by SHA-256 as well
  std::vector<std::string> own;       // the launcher's own files, not compared
  std::vector<std::string> problems;  // the first differences; empty when the trees agree
};

TreeComparison compare_trees(const std::string& ours, const std::string& reference) {
  const auto got = list_tree(ours);
  const auto want = list_tree(reference);
  TreeComparison r;
  auto note = [&](const std::string& line) {
    if (r.problems.size() < 20) r.problems.push_back(line);
  };
  for (const auto& [rel, f] : want) {
    r.bytes += f.size;
    const auto g = got.find(rel);
    if (g == got.end()) {
      note("missing: " + rel);
    } else if (g->second.size != f.size) {
      note("size " + std::to_string(g->second.size) + " instead of " + std::to_string(f.size) + ": " + rel);
    }
  }
  for (const auto& [rel, f] : got) {
    if (want.count(rel)) continue;
    if (launcher_owned(rel)) {
      r.own.push_back(rel);
    } else {
      note("not in the unzipped tree: " + rel);
    }
  }
  r.files = want.size();
  // A spread of about 500 files by name, and the 8 largest.
  std::set<std::string> sample;
  const size_t stride = std::max<size_t>(1, want.size() / 500);
  size_t index = 0;
  for (const auto& [rel, f] : want) {
    if (index++ % stride == 0) sample.insert(rel);
  }
  std::vector<std::pair<int64_t, std::string>> by_size;
  for (const auto& [rel, f] : want) by_size.emplace_back(f.size, rel);
  std::sort(by_size.rbegin(), by_size.rend());
  for (size_t i = 0; i < by_size.size() && i < 8; ++i) sample.insert(by_size[i].second);
  for (const std::string& rel : sample) {
    if (!got.count(rel)) continue;
    if (file_digest(ours + "/" + rel) != file_digest(reference + "/" + rel)) note("content differs: " + rel);
    ++r.hashed;
  }
  return r;
}

// ---- the two ways ---------------------------------------------------------------------

struct OursRun {
  Measure m;
  // When the protocol lines "UPDATING", each new "STAGE=N" and "SUCCESS" were first read,
  // in seconds from the start. A stage's first line comes with its first progress.
  std::vector<std::pair<std::string, double>> firstSeen;
};

OursRun run_ours(const std::vector<std::string>& argv) {
  OursRun r;
  std::vector<std::string> protocol;
  bool success = false;
  Clock::time_point start;
  auto on_line = [&](const std::string& line) {
    if (line.rfind("PROGRESS", 0) == 0) return;
    if (line.rfind("STAGE=", 0) == 0) {
      const std::string stage = line.substr(0, line.find(' '));
      if (r.firstSeen.empty() || r.firstSeen.back().first != stage) r.firstSeen.emplace_back(stage, since(start));
      return;
    }
    if (line == "SUCCESS") success = true;
    protocol.push_back(line);
    if (line == "UPDATING" || line == "SUCCESS") r.firstSeen.emplace_back(line, since(start));
  };
  ::sync();  // every contender starts with the previous one's writes on disk
  start = Clock::now();
  try {
    r.m = bench::run_measured(argv, "", on_line);
  } catch (...) {
    for (const std::string& l : protocol) std::fprintf(stderr, "  | %s\n", l.c_str());
    throw;
  }
  if (!success) {
    for (const std::string& l : protocol) std::fprintf(stderr, "  | %s\n", l.c_str());
    throw std::runtime_error("KexLauncher exited 0 without SUCCESS");
  }
  return r;
}

struct BaselineRun {
  Measure fetch, join, extract;
  Measure total;      // the three phases together
  double sync = 0;    // seconds for a sync(2) right after, not part of total
};

// ---- the driver ------------------------------------------------------------------------

const bench::CommandLine kCommandLine(
    "install_bench",
    "usage: install_bench [--size BYTES[K|M|G]] [--files N] [--schema 2|3] [--jobs N]\n"
    "                     [--split N] [--rounds R] [--launcher PATH] [--http 0|1]\n"
    "                     [--shape sample|folders] [--channel DIR]\n");

struct Options {
  // The generator's file sizes come out a little under the total asked for; the extra MiB
  // keeps the default client at 2 GiB or more.
  int64_t size = 2 * kGiB + kMiB;  // "folders": 1G
  int64_t files = 10000;            // "folders": 40000
  std::string shape = "sample";
  int64_t schema = 3;
  int64_t jobs = 12;
  int64_t rounds = 1;
  int64_t split = 1;  // aria2c -x and -s: connections per file (more did not help on loopback)
  std::string launcher = KEX_LAUNCHER_BIN;
  int64_t http = 0;  // 1: both sides over plain HTTP instead of HTTPS
  std::string channel;  // kept across runs when given
};

Options parse_options(int argc, char** argv) {
  Options o;
  kCommandLine.parse(argc, argv,
                     {{"--size", &o.size},
                      {"--files", &o.files},
                      {"--schema", &o.schema},
                      {"--jobs", &o.jobs},
                      {"--rounds", &o.rounds},
                      {"--split", &o.split},
                      {"--launcher", &o.launcher},
                      {"--http", &o.http},
                      {"--shape", &o.shape},
                      {"--channel", &o.channel}});
  if (o.shape != "sample" && o.shape != "folders") kCommandLine.usage("--shape must be sample or folders");
  if (o.shape == "folders") {
    bool sized = false, counted = false;
    for (int i = 1; i < argc; ++i) {
      sized = sized || std::strcmp(argv[i], "--size") == 0;
      counted = counted || std::strcmp(argv[i], "--files") == 0;
    }
    if (!sized) o.size = kGiB;
    if (!counted) o.files = 40000;
    if (o.size < kFoldersLargeFile + o.files) kCommandLine.usage("--size too small for the folders shape");
  }
  if (o.files < 1 || o.files >= 1000000) kCommandLine.usage("--files out of range");
  if (o.schema != 2 && o.schema != 3) kCommandLine.usage("--schema must be 2 or 3");
  if (o.jobs < 1 || o.jobs > 64) kCommandLine.usage("--jobs out of range");
  if (o.split < 1 || o.split > 16) kCommandLine.usage("--split out of range");
  if (o.rounds < 1 || o.rounds > 20) kCommandLine.usage("--rounds out of range");
  if (o.http != 0 && o.http != 1) kCommandLine.usage("--http must be 0 or 1");
  return o;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

double mib(long kib) { return kib / 1024.0; }

// The "folders" shape: Client.exe, one large file and `files` files each in a folder of
// its own sharing the rest of `size`, all incompressible.
void write_folders_client(const std::string& dir, int64_t size, int64_t files) {
  auto write = [&](const std::string& rel, const std::function<void(std::FILE*)>& fill) {
    const std::string path = dir + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    fill(f);
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
  };
  const std::vector<uint8_t> exe = test::build_pe_image(test::PeImageOptions{});
  write("Client.exe", [&](std::FILE* f) { std::fwrite(exe.data(), 1, exe.size(), f); });
  write("Data/large.bin", [&](std::FILE* f) {
    for (int64_t done = 0, piece = 0; done < kFoldersLargeFile; done += 8 * kMiB, ++piece) {
      const std::string bytes = test::noise(static_cast<size_t>(std::min(8 * kMiB, kFoldersLargeFile - done)),
                                            static_cast<uint64_t>(piece) + 1000000);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
  });
  const int64_t each = (size - kFoldersLargeFile) / files;
  for (int64_t i = 0; i < files; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "Data/f%05" PRId64 "/f%05" PRId64 ".bin", i, i);
    const std::string bytes = test::noise(static_cast<size_t>(each), static_cast<uint64_t>(i));
    write(rel, [&](std::FILE* f) { std::fwrite(bytes.data(), 1, bytes.size(), f); });
  }
}

void print_row(const char* name, const Measure& m, int64_t bytes) {
  std::printf("  %-36s %8.2f s %8.1f MB/s  cpu %7.2f s  peak rss %7.1f MiB\n", name, m.wall,
              static_cast<double>(bytes) / 1e6 / m.wall, m.cpu, mib(m.maxRssKiB));
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  // A reader of the output that goes away must not end the run before the data is removed.
  std::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse_options(argc, argv);

  test::TempDir work;
  uint64_t free_bytes = 0;
  // Client (removed after publishing), channel, our game directory and its package cache,
  // the baseline's chunks, zips and extracted tree: seven times the client, and some room.
  const uint64_t needed = static_cast<uint64_t>(opt.size) * 7 + static_cast<uint64_t>(kGiB);
  if (fs_free_space(work.path().c_str(), &free_bytes) && free_bytes < needed) {
    std::fprintf(stderr, "install_bench: %.1f GiB free under %s, %.1f GiB needed for --size %.2fG\n",
                 static_cast<double>(free_bytes) / kGiB, work.path().c_str(), static_cast<double>(needed) / kGiB,
                 static_cast<double>(opt.size) / kGiB);
    return 1;
  }

  // ---- the channel (not timed)
  const std::string channel = opt.channel.empty() ? work.sub("channel") : opt.channel;
  const std::string client_note = channel + "/bench-client.txt";
  const std::string client_facts = opt.shape + " " + std::to_string(opt.size) + " " + std::to_string(opt.files) +
                                   " schema " + std::to_string(opt.schema) + "\n";
  if (!opt.channel.empty() && test::read_text(client_note) == client_facts) {
    std::printf("using the %s client published in %s before\n", opt.shape.c_str(), channel.c_str());
  } else {
    if (!opt.channel.empty()) fs_remove_tree(channel.c_str());
    const std::string client = work.sub("client");
    std::printf("generating a %s client of %.2f GiB in %" PRId64 " files%s...\n", opt.shape.c_str(),
                static_cast<double>(opt.size) / kGiB, opt.files,
                opt.shape == "folders" ? ", each in a folder of its own, and a large file" : "");
    std::fflush(stdout);
    auto t0 = Clock::now();
    if (opt.shape == "folders") {
      write_folders_client(client, opt.size, opt.files);
    } else {
      bench::write_sample_client(client, opt.size, opt.files);
    }
    std::printf("  done in %.1f s; publishing it (schema %" PRId64 ")...\n", since(t0), opt.schema);
    std::fflush(stdout);
    t0 = Clock::now();
    bench::publish_client({client, channel, "1.0.0", static_cast<int>(opt.schema)});
    fs_remove_tree(client.c_str());
    if (!opt.channel.empty()) test::write_text(client_note, client_facts);
    std::printf("  done in %.1f s\n", since(t0));
  }

  const std::vector<Package> packages = read_packages(channel + "/simple/latest.json");
  int64_t channel_bytes = 0;
  size_t chunk_count = 0;
  for (const Package& p : packages) {
    channel_bytes += p.bytes;
    chunk_count += p.chunks.size();
  }
  std::printf("%zu packages, %zu chunks, %.2f GiB to download\n", packages.size(), chunk_count,
              static_cast<double>(channel_bytes) / kGiB);

  test::NginxServer server(channel);
  const std::string base = opt.http ? server.base_url_http() : server.base_url();
  const std::string ca = server.ca_file();
  std::printf("nginx at %s; peak rss floor of a child (`true`): %.1f MiB\n\n", base.c_str(),
              mib(bench::run_measured({"true"}, "/dev/null").maxRssKiB));
  std::fflush(stdout);

  // ---- the contenders
  const std::string launcher_dir = work.sub("launcher");
  const std::string launcher = launcher_dir + "/KexLauncher";
  const std::string game = work.sub("game");
  if (!fs_make_dirs(launcher_dir.c_str())) throw std::runtime_error("mkdir " + launcher_dir);
  std::filesystem::copy_file(opt.launcher, launcher);
  test::write_text(launcher_dir + "/KexLauncher.settings.json", "{\"caFile\":" + json_string(ca) + "}\n");
  std::vector<std::string> ours_argv = {launcher, "--headless", "--root", game, "--source", base};
  bench::apply_bench_wrap(&ours_argv);

  const std::string baseline_dir = work.sub("baseline");
  const std::string dl = baseline_dir + "/chunks";
  const std::string zips = baseline_dir + "/zips";
  const std::string tree = baseline_dir + "/tree";
  const std::string aria_file = work.sub("aria2.txt");
  std::ostringstream aria_list;
  std::set<std::string> listed;
  for (const Package& p : packages) {
    for (const std::string& c : p.chunks) {
      if (listed.insert(c).second) aria_list << base << '/' << c << "\n  out=" << c << '\n';
    }
  }
  test::write_text(aria_file, aria_list.str());
  const std::string split = std::to_string(opt.split);
  const std::string aria_name = "aria2c -j" + std::to_string(opt.jobs) + " -x" + split + " -s" + split;
  const std::vector<std::string> aria_argv = {
      "aria2c", "-i", aria_file, "-d", dl, "-j" + std::to_string(opt.jobs), "-x" + split, "-s" + split, "-k4M",
      "--ca-certificate=" + ca, "-q", "--console-log-level=error", "--summary-interval=0",
      "--allow-overwrite=true", "--auto-file-renaming=false"};

  Measure ours_best;
  BaselineRun base_best;
  for (int64_t round = 1; round <= opt.rounds; ++round) {
    std::printf("round %" PRId64 " of %" PRId64 "\n", round, opt.rounds);
    fs_remove_tree(game.c_str());
    if (!fs_make_dirs(game.c_str())) throw std::runtime_error("mkdir " + game);
    const OursRun ours = run_ours(ours_argv);
    print_row("ours: KexLauncher --headless", ours.m, channel_bytes);
    std::printf("    protocol lines first seen at (s):");
    for (const auto& [name, at] : ours.firstSeen) std::printf(" %s@%.2f", name.c_str(), at);
    std::printf("\n");
    if (round == 1 || ours.m.wall < ours_best.wall) ours_best = ours.m;

    fs_remove_tree(baseline_dir.c_str());
    for (const std::string& d : {dl, zips, tree}) {
      if (!fs_make_dirs(d.c_str())) throw std::runtime_error("mkdir " + d);
    }
    BaselineRun b;
    ::sync();
    b.fetch = bench::run_measured(aria_argv, "/dev/null");
    print_row(("baseline: " + aria_name).c_str(), b.fetch, channel_bytes);
    for (const Package& p : packages) {
      std::vector<std::string> cat_argv = {"cat"};
      for (const std::string& c : p.chunks) cat_argv.push_back(dl + "/" + c);
      b.join += bench::run_measured(cat_argv, zips + "/" + p.id + ".zip");
    }
    print_row(("baseline: cat (" + std::to_string(packages.size()) + " packages)").c_str(), b.join, channel_bytes);
    for (const Package& p : packages) {
      b.extract += bench::run_measured({"unzip", "-q", "-o", zips + "/" + p.id + ".zip", "-d", tree}, "/dev/null");
    }
    print_row(("baseline: unzip -q -o (" + std::to_string(packages.size()) + " zips)").c_str(), b.extract,
              channel_bytes);
    b.total = b.fetch;
    b.total += b.join;
    b.total += b.extract;
    // The launcher makes its install durable before it reports success; the baseline never
    // flushes. What that would cost it is shown beside it, outside its figures.
    const auto sync_start = Clock::now();
    ::sync();
    b.sync = since(sync_start);
    print_row("baseline: total", b.total, channel_bytes);
    std::printf("  %-36s %8.2f s\n", "(a sync right after, not counted)", b.sync);
    std::fflush(stdout);
    if (round == 1 || b.total.wall < base_best.total.wall) base_best = b;
  }
  std::printf("\n");

  // ---- the trees of the last round
  TreeComparison cmp = compare_trees(game, tree);

  // ---- summary
  std::printf("%.2f GiB in %zu chunks of %zu packages; installed %.2f GiB (%" PRId64 " bytes) in %zu files",
              static_cast<double>(channel_bytes) / kGiB, chunk_count, packages.size(),
              static_cast<double>(cmp.bytes) / kGiB, cmp.bytes, cmp.files);
  if (opt.rounds > 1) std::printf("; best of %" PRId64 " rounds", opt.rounds);
  std::printf("\n%-34s %9s %8s %10s\n", "", "wall s", "cpu s", "peak MiB");
  std::printf("%-34s %9.2f %8.2f %10.1f\n", "ours (KexLauncher)", ours_best.wall, ours_best.cpu,
              mib(ours_best.maxRssKiB));
  std::printf("%-34s %9.2f %8.2f %10.1f  (by phase: %.1f / %.1f / %.1f MiB)\n", "baseline (aria2c + cat + unzip)",
              base_best.total.wall, base_best.total.cpu, mib(base_best.total.maxRssKiB),
              mib(base_best.fetch.maxRssKiB), mib(base_best.join.maxRssKiB), mib(base_best.extract.maxRssKiB));
  const double wall_ratio = ours_best.wall / base_best.total.wall;
  std::printf("wall ours/baseline  x%.2f  (target at most %.2f: %s)\n", wall_ratio, kWallTarget,
              wall_ratio <= kWallTarget ? "met" : "MISSED");
  std::printf("wall ours/(baseline + its sync)  x%.2f\n", ours_best.wall / (base_best.total.wall + base_best.sync));
  std::printf("cpu  ours/baseline  x%.2f\n", ours_best.cpu / base_best.total.cpu);
  std::printf("peak rss ours %.1f MiB: %s %.0f MiB\n", mib(ours_best.maxRssKiB),
              mib(ours_best.maxRssKiB) < kRssLimitMiB ? "under" : "NOT under", kRssLimitMiB);
  std::printf("trees: %zu files compared by name and size, %zu by SHA-256, %zu of the launcher's own skipped: %s\n",
              cmp.files, cmp.hashed, cmp.own.size(), cmp.problems.empty() ? "equal" : "DIFFERENT");
  for (const std::string& p : cmp.problems) std::printf("  %s\n", p.c_str());
  return cmp.problems.empty() ? 0 : 2;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("install_bench", [&] { return kex::run(argc, argv); });
}
