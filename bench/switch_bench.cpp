// The switch of a full install alone: the files are staged, and then the install backs up
// what it replaces, writes and syncs its journal, renames every staged file into the game
// directory and makes the result durable. Measured from the moment the last file is staged
// (the install's last progress report) to its return, for a first install into an empty
// game directory and for an update over the same files (which copies each one as backup).
//
// The peer is the floor of any durable switch on this disk: renaming the same number of
// files from a staging tree into an empty tree of the same folders with plain rename(2)
// calls, then one sync of the file system. Ratios ours/peer are printed for each shape.
// "after s" is how long the install's leftovers (the backups of an update) went on being
// removed in the background after the install returned: off the switch, but disk work.
//
// A last row times the switch of an incremental install (the file-level update) that adds
// files in folders the game directory does not have, over a client installed before: the
// added files wait in the update's staging directory, as the update leaves them, and the
// time runs from the staged program file to the return. Its peer renames as many files into
// as many new folders.
//
// Usage: switch_bench [--files N] [--per-folder F] [--added A] [--added-per-folder G] [--rounds R]
// Without --files three shapes run: 10,000 and 100,000 files of 1 KiB, 100 per folder, and
// 100,000 files, 5 per folder (20,000 folders). --per-folder sets the files per folder of
// the shape given by --files (default 100). The update adds --added files (default 20,000;
// 0 leaves the row out), --added-per-folder in each new folder (default 5: 4,000 folders);
// --added without --files runs that row alone.
// With several rounds the best time of each side is taken. Everything lives in a
// temporary directory under $TMPDIR, removed at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "fs/sha256.h"
#include "install/full_install.h"
#include "install/incremental_install.h"
#include "install/leftover_removal.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kex {
namespace {

using bench::Clock;

constexpr char kUsage[] =
    "usage: switch_bench [--files N] [--per-folder F] [--added A] [--added-per-folder G] [--rounds R]\n";
const bench::CommandLine kCommandLine("switch_bench", kUsage);

struct Shape {
  int64_t files;
  int64_t per_folder;
};

std::string shared_name(int64_t i, int64_t per_folder) {
  char name[64];
  std::snprintf(name, sizeof name, "Data/d%05lld/f%06lld.bin", static_cast<long long>(i / per_folder),
                static_cast<long long>(i));
  return name;
}

// The shared files in packages of at most 50,000 entries, then the platform package.
std::vector<std::string> write_packages(const test::TempDir& work, int64_t files, int64_t per_folder) {
  std::vector<std::string> paths;
  const std::string data(1024, 'k');
  const int64_t shared = files - 1;
  for (int64_t first = 0, n = 0; first < shared; first += 50000, ++n) {
    test::ZipBuilder zip;
    for (int64_t i = first; i < std::min(shared, first + 50000); ++i) zip.file(shared_name(i, per_folder), data, test::kZipDefaultTime, true);
    paths.push_back(work.sub("shared-" + std::to_string(n) + ".zip"));
    zip.write(paths.back());
  }
  test::ZipBuilder platform;
  platform.file("Client.exe", std::string(4096, 'c'));
  paths.push_back(work.sub("platform.zip"));
  platform.write(paths.back());
  return paths;
}

struct SwitchTiming {
  Clock::time_point lastStaged;
  int32_t total = 0;
};

void on_staged(int32_t done, int32_t total, const char*, void* context) {
  auto* t = static_cast<SwitchTiming*>(context);
  if (done == total) {
    t->lastStaged = Clock::now();
    t->total = total;
  }
}

// Seconds from the last staged file to the install's return; *removal gets the seconds the
// worker went on removing the install's leftovers after that (waited for before the next
// run, so that no run measures another's removal).
double our_switch(const std::vector<std::string>& packages, const std::string& game, double* removal) {
  SwitchTiming timing;
  FullInstallRequest request;
  request.game_root = game.c_str();
  for (const std::string& p : packages) {
    request.packages.push_back(PartedFile{p, {FilePart{p, static_cast<int64_t>(std::filesystem::file_size(p))}}});
  }
  request.version = "1.0.0";
  request.revision = "r1";
  request.progress = on_staged;
  request.progress_context = &timing;
  char err[512] = {};
  if (!install_full_package(request, ErrorBuffer{err, sizeof err})) {
    throw std::runtime_error(std::string("install failed: ") + err);
  }
  const double switched = bench::since(timing.lastStaged);
  const Clock::time_point returned = Clock::now();
  leftovers_wait();
  *removal = bench::since(returned);
  return switched;
}

// Makes the folder of name under root ("Data/dNNN"), unless it is *made, the folder of the
// name before: the names come folder by folder.
void make_folder_of(const std::string& root, const std::string& name, std::string* made) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos || std::string_view(name).substr(0, slash) == *made) return;
  *made = name.substr(0, slash);
  mkdir((root + "/Data").c_str(), 0755);
  mkdir((root + "/" + *made).c_str(), 0755);
}

// The incremental install's switch for an update that adds files in new folders: a client
// (one shared file and the program) is installed into game, the added files are written
// into a staging directory, and the install is timed from its staged program file to its
// return. *removal as for our_switch.
double our_incremental_switch(const test::TempDir& work, int64_t added, int64_t per_folder, const std::string& tag,
                              double* removal) {
  const std::string game = work.sub("inc-game-" + tag), stage = work.sub("inc-stage-" + tag);
  const std::string data(1024, 'k');
  const std::string client(4096, 'c');
  test::ZipBuilder base_shared;
  base_shared.file("Data/base.bin", data);
  base_shared.write(work.sub("inc-base-shared.zip"));
  test::ZipBuilder platform;
  platform.file("Client.exe", client);
  platform.write(work.sub("inc-platform.zip"));
  std::vector<std::string> base = {work.sub("inc-base-shared.zip"), work.sub("inc-platform.zip")};
  {
    FullInstallRequest request;
    request.game_root = game.c_str();
    for (const std::string& p : base) {
      request.packages.push_back(PartedFile{p, {FilePart{p, static_cast<int64_t>(std::filesystem::file_size(p))}}});
    }
    request.version = "1.0.0";
    char err[512] = {};
    if (!install_full_package(request, ErrorBuffer{err, sizeof err})) {
      throw std::runtime_error(std::string("base install failed: ") + err);
    }
    leftovers_wait();
  }

  char digest[65];
  sha256_hex_of_buffer(data.data(), data.size(), digest);
  std::vector<std::string> names = {"Data/base.bin"};
  for (int64_t i = 0; i < added; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Data/n%05lld/f%06lld.bin", static_cast<long long>(i / per_folder),
                  static_cast<long long>(i));
    names.emplace_back(name);
  }
  std::vector<SharedFileRecord> records;
  std::vector<const char*> changed;
  for (const std::string& n : names) {
    records.push_back(SharedFileRecord{n.c_str(), digest, static_cast<int64_t>(data.size())});
    if (n != names.front()) changed.push_back(n.c_str());
  }
  std::string made;
  mkdir(stage.c_str(), 0755);
  for (const char* n : changed) {
    make_folder_of(stage, n, &made);
    const int fd = open((stage + "/" + n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      throw std::runtime_error(std::string("cannot stage ") + n);
    }
    close(fd);
  }
  sync();

  SwitchTiming timing;
  const std::string platform_zip = base.back();
  IncrementalInstallRequest request;
  request.game_root = game.c_str();
  request.platform_package =
      PartedFile{platform_zip, {FilePart{platform_zip, static_cast<int64_t>(std::filesystem::file_size(platform_zip))}}};
  request.shared_stage_dir = stage.c_str();
  request.changed_paths = changed.data();
  request.changed_count = static_cast<int32_t>(changed.size());
  request.shared_files = records.data();
  request.shared_file_count = static_cast<int32_t>(records.size());
  request.version = "2.0.0";
  // The program file is the only one staged: its report starts the clock.
  request.progress = [](int32_t done, int32_t, const char*, void* context) {
    if (done == 1) static_cast<SwitchTiming*>(context)->lastStaged = Clock::now();
  };
  request.progress_context = &timing;
  char err[512] = {};
  if (!install_incremental(request, err, sizeof err)) throw std::runtime_error(std::string("update failed: ") + err);
  const double switched = bench::since(timing.lastStaged);
  const Clock::time_point returned = Clock::now();
  leftovers_wait();
  *removal = bench::since(returned);
  return switched;
}

// Renames files staged under from into the same places under to, then syncs.
double peer_switch(const test::TempDir& work, int64_t files, int64_t per_folder, const std::string& tag) {
  const std::string from = work.sub("peer-stage-" + tag), to = work.sub("peer-game-" + tag);
  const std::string data(1024, 'k');
  std::vector<std::string> names;
  for (int64_t i = 0; i + 1 < files; ++i) names.push_back(shared_name(i, per_folder));
  names.push_back("Client.exe");
  mkdir(from.c_str(), 0755);
  mkdir(to.c_str(), 0755);
  std::string made;
  for (const std::string& n : names) {
    make_folder_of(from, n, &made);
    const int fd = open((from + "/" + n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      throw std::runtime_error("cannot stage " + n);
    }
    close(fd);
  }
  sync();
  const Clock::time_point t0 = Clock::now();
  made.clear();
  for (const std::string& n : names) {
    make_folder_of(to, n, &made);
    if (rename((from + "/" + n).c_str(), (to + "/" + n).c_str()) != 0) throw std::runtime_error("cannot rename " + n);
  }
  const int fd = open(to.c_str(), O_RDONLY | O_DIRECTORY);
  syncfs(fd);
  close(fd);
  return bench::since(t0);
}

int run(int argc, char** argv) {
  int64_t files = 0, per_folder = 100, rounds = 1, added = -1, added_per_folder = 5;
  kCommandLine.parse(argc, argv,
                     {{"--files", &files},
                      {"--per-folder", &per_folder},
                      {"--added", &added},
                      {"--added-per-folder", &added_per_folder},
                      {"--rounds", &rounds}});
  if (rounds < 1) kCommandLine.usage("--rounds must be at least 1");
  if (per_folder < 1 || added_per_folder < 1) kCommandLine.usage("files per folder must be at least 1");
  if (added >= kMaxReleaseSharedFiles) kCommandLine.usage("--added out of range");
  const bool added_alone = added >= 0 && files == 0;
  if (added < 0) added = 20000;
  std::vector<Shape> shapes =
      files > 0 ? std::vector<Shape>{{files, per_folder}} : std::vector<Shape>{{10000, 100}, {100000, 100}, {100000, 5}};
  if (added_alone) shapes.clear();
  for (const Shape& shape : shapes) {
    if (shape.files < 2 || shape.files > kMaxEntriesInAll) kCommandLine.usage("--files out of range");
  }
  std::printf("%8s %8s  %-14s %9s %12s %9s %12s %7s %9s\n", "files", "folders", "switch", "ours s", "ours files/s",
              "peer s", "peer files/s", "ratio", "after s");
  for (const Shape& shape : shapes) {
    const int64_t n = shape.files;
    test::TempDir work;
    const std::vector<std::string> packages = write_packages(work, n, shape.per_folder);
    double first = 1e9, update = 1e9, peer = 1e9;
    double first_removal = 0, update_removal = 0;  // of the best runs
    for (int64_t r = 0; r < rounds; ++r) {
      const std::string game = work.sub("game-" + std::to_string(r));
      double removal = 0;
      sync();
      const double f = our_switch(packages, game, &removal);
      if (f < first) first = f, first_removal = removal;
      sync();
      const double u = our_switch(packages, game, &removal);
      if (u < update) update = u, update_removal = removal;
      peer = std::min(peer, peer_switch(work, n, shape.per_folder, std::to_string(r)));
    }
    const long long folders = (n - 2) / shape.per_folder + 1;
    const auto row = [&](const char* kind, double ours, double removal) {
      std::printf("%8lld %8lld  %-14s %9.3f %12.0f %9.3f %12.0f %7.2f %9.3f\n", static_cast<long long>(n), folders,
                  kind, ours, n / ours, peer, n / peer, ours / peer, removal);
    };
    row("first install", first, first_removal);
    row("update", update, update_removal);
    std::fflush(stdout);
  }
  if (added > 0) {
    test::TempDir work;
    double ours = 1e9, peer = 1e9, ours_removal = 0;
    for (int64_t r = 0; r < rounds; ++r) {
      double removal = 0;
      const double t = our_incremental_switch(work, added, added_per_folder, std::to_string(r), &removal);
      if (t < ours) ours = t, ours_removal = removal;
      // The peer's shape: the added files and one more, the program.
      peer = std::min(peer, peer_switch(work, added + 1, added_per_folder, std::to_string(r)));
    }
    const long long folders = (added - 1) / added_per_folder + 1;
    std::printf("%8lld %8lld  %-14s %9.3f %12.0f %9.3f %12.0f %7.2f %9.3f\n", static_cast<long long>(added), folders,
                "new folders", ours, added / ours, peer, added / peer, ours / peer, ours_removal);
  }
  return 0;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("switch_bench", [&] { return kex::run(argc, argv); });
}
