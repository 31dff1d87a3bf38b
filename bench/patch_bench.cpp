// A patch of a live game, two ways, in one run, compared: bringing a game directory from one
// client release to the next.
//   - ours: `KexLauncher --headless --root <game> --source <url>` over a game directory the
//     launcher installed from a file-level channel (schema 4), updating it to the next
//     release published into the same channel, served by nginx on loopback;
//   - peer: `rsync -a --delete --stats rsync://127.0.0.1:PORT/release/ <copy of the old
//     tree>/` from an rsync daemon on loopback serving the new release's client tree: the
//     classic way of bringing a tree up to date.
// Both run as child processes; wall time, CPU seconds (user + system of the process and
// the children it waited for) and peak resident memory come from wait4. The servers are
// not counted in those figures; what they spent is printed beside them ("server cpu",
// from /proc: nginx runs as one process, the rsync daemon forks a child per connection
// and reaps it). Bytes received: for ours the sum of the body bytes nginx logged for the
// run's requests, for rsync its own "Total bytes received".
//
// Every release has Client.exe and a few program files (the platform package); the next
// one has Client.exe with a new version. Beside them, by --shape:
//   files      one large shared file (128M, stored in chunks) and small shared files of
//              --size bytes on average (from half to one and a half times it) in
//              directories of 250 under the four shared trees; --files counts every file
//              of the release, as the publisher does (at most 100000). The next release:
//              1% of the shared files with new content (the large file among them, changed
//              in three places of 4 KiB; every other one whole, half of them with a new
//              size), scattered over the tree.
//   archive    one archive of noise (1G) with 100 ranges of 16 KiB overwritten, scattered
//              over it, and 1 KiB inserted at a tenth of it.
//   moved      one large file (128M) moved to another folder.
//   overwrite  one large file (1G) with 1 MiB overwritten in place.
//   client     the sample client (sample_client.h) of 64 MiB in --files files (300),
//              release 1 and release 2 with 3% of the files touched (some removed, as many
//              added).
// --large sets the large file's size. Every other file is unchanged, with the same
// modification time; the new tree shares it with the old one through a hard link.
//
// Printed for each shape: wall, cpu, peak memory and bytes received, ours beside rsync; what
// ours received by kind (small shared files, pieces of the large file, other assets, the
// program package, the manifest, the pointer) beside what changed: the changed small files'
// sizes, the pieces of --piece bytes (default 64K, aligned in the old copy) that cover the
// edits of the large file (and, for reference, its chunks that the publisher stored anew),
// the platform package as published, and the manifest as gzip would send it (the
// publisher's own .gz copy when there is one). Then the shape's targets:
//   files      received at most 1.1x those changed bytes; wall at most 1.0x rsync's;
//   archive    received of the archive at most 6% of it; its rebuild rate (its size over
//              the launcher's whole update) at least 0.8x that of `dd if=/dev/zero
//              bs=1M conv=fdatasync` writing as much on the same disk, run in every round
//              right after the launcher (the best of each is compared, as for wall times);
//              the launcher's peak resident memory below 128 MiB (beside the floor of the
//              measurement: a child that only runs `true`);
//   moved      0 bytes of the moved file received;
//   overwrite  at most one chunk (the file's largest as published) of it received;
//   client     received at most 1.2x the sizes of the new and changed files.
//
// Not timed: generating the two trees, publishing them (with the publisher's defaults,
// schema 4), the launcher's first install of the old release (its figures are printed),
// and the copies each round starts from (the launcher's installed directory copied with
// `cp -a` for ours, the old client tree for rsync). Both start with those copies in the
// page cache, after a sync. The launcher makes the patched files durable before it reports
// success, rsync does not: the time of a sync right after rsync is printed beside it and
// not counted.
//
// Afterwards both results are checked against the new tree: every file by name and size,
// the changed ones and a spread of the others by SHA-256. The launcher's own files (hidden
// names in the root, the client configuration it writes) are counted, not compared.
//
// Usage: patch_bench [--shape files|archive|moved|overwrite|client|all] [--files N]
//                    [--size BYTES[K|M|G]] [--large BYTES[K|M|G]] [--piece BYTES[K|M|G]]
//                    [--rounds R] [--https] [--forget-cuts] [--launcher PATH]
// Defaults: the files shape, 100000 files, small files of 4K on average, one round, plain
// HTTP (rsync's protocol is not encrypted either; --https serves ours over TLS), the
// KexLauncher of this build tree. "all" runs every shape in turn. With several rounds the
// summary takes the best wall time of each side.
// Everything lives in a temporary directory under $TMPDIR (the channel under /dev/shm when
// it has room), removed at the end of each shape; the large shapes need about 8 GiB there.
// --forget-cuts removes, before every round, what the launcher learned of where its installed
// files are cut (.launcher-cache/s4-cuts): the patch then reads and cuts the old copy of a
// changed large file itself, as after an install by a launcher that did not keep it.
// KEX_BENCH_WRAP="perf record -g -o /tmp/patch.perf" runs the launcher's update under that
// command.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "kexchannel/lib/publish.h"
#include "support/nginx_server.h"
#include "support/pe_builder.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using bench::Clock;
using bench::kGiB;
using bench::kMiB;
using bench::Measure;
using bench::since;

constexpr double kWallTarget = 1.0;
constexpr double kBytesTarget = 1.1;
constexpr double kArchiveShareTarget = 0.06;
constexpr double kRebuildTarget = 0.8;
constexpr double kClientTarget = 1.2;
constexpr int64_t kClientBytes = 64 * kMiB;
constexpr double kClientChange = 0.03;

const char* const kTrees[] = {"Data", "Map", "Sound", "Localization"};
constexpr int64_t kFilesPerDir = 250;
constexpr int kProgramFiles = 4;  // beside Client.exe
constexpr int64_t kProgramFileBytes = 256 * 1024;
constexpr char kLargeFile[] = "Data/Archive/World.pak";
constexpr int kLargeEdits = 3;
constexpr int64_t kLargeEditBytes = 4096;
constexpr int64_t kOldTime = 1704153600;  // 2024-01-02
constexpr int64_t kNewTime = kOldTime + 86400;
constexpr char kOldVersion[] = "1.0.1";
constexpr char kNewVersion[] = "1.0.2";

// ---- the two client trees --------------------------------------------------------------

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Noise, as packed game data is: nothing for rsync to match inside a rewritten file.
void fill(uint64_t seed, size_t n, std::string* out) {
  out->resize(n);
  uint64_t state = seed * 0xD1B54A32D192ED03ULL + 1;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = splitmix(&state);
    std::memcpy(out->data() + i, &v, 8);
  }
  for (uint64_t v = splitmix(&state); i < n; ++i, v >>= 8) (*out)[i] = static_cast<char>(v);
}

void set_mtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the time of " + path);
}

// Plain stdio, without a flush to disk each: the trees stand for releases made long ago.
void write_file(const std::string& path, const std::string& data, int64_t mtime) {
  std::FILE* f = fs_open(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
  set_mtime(path, mtime);
}

void link_file(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    throw std::runtime_error("cannot link " + to + ": " + std::strerror(errno));
  }
}

// What a shape's two releases are, and what changed between them.
struct Clients {
  int64_t files = 0;     // in each release
  int64_t oldBytes = 0;  // all files of the old release
  std::vector<std::string> changed;  // every file of the new release whose content differs
  int64_t changedBytes = 0;          // ...their sizes in the new release
  // Of them, the shared files other than the large file below.
  int64_t changedSmallFiles = 0;
  int64_t changedSmallBytes = 0;
  // The large file the shape is about, by its path in each release (empty when none).
  std::string large, largeOld;
  int64_t largeBytes = 0;    // its size in the new release
  int64_t largeChanged = 0;  // bytes overwritten or inserted
  int64_t largePieces = 0;   // the pieces of the nominal size that cover those bytes
  std::string description;   // one line of what changed
};

bool is_shared(const std::string& rel) {
  for (const char* tree : kTrees) {
    const std::string prefix = std::string(tree) + "/";
    if (rel.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void count_changed(Clients* c, const std::string& rel, int64_t new_size) {
  c->changed.push_back(rel);
  c->changedBytes += new_size;
  if (is_shared(rel) && rel != c->large) {
    ++c->changedSmallFiles;
    c->changedSmallBytes += new_size;
  }
}

// Edits of a large file, at offsets of the old copy: ranges overwritten with their
// complement, and bytes of noise inserted at one place.
struct Edits {
  std::vector<std::pair<int64_t, int64_t>> overwrites;  // offset, length
  int64_t insertAt = -1;
  int64_t insertBytes = 0;

  int64_t changed() const {
    int64_t n = insertBytes;
    for (const auto& [at, len] : overwrites) n += len;
    return n;
  }
  // The bytes of the pieces of `piece` bytes (aligned in the old copy) that the edits touch.
  int64_t pieces(int64_t piece) const {
    std::set<int64_t> touched;
    auto cover = [&](int64_t at, int64_t len) {
      for (int64_t p = at / piece; p <= (at + std::max<int64_t>(len, 1) - 1) / piece; ++p) touched.insert(p);
    };
    for (const auto& [at, len] : overwrites) cover(at, len);
    if (insertAt >= 0) cover(insertAt, 1);
    return static_cast<int64_t>(touched.size()) * piece;
  }
};

// A large file of noise, a MiB at a time, with the edits applied when given.
void write_large(const std::string& path, int64_t size, const Edits* edits, int64_t mtime) {
  std::FILE* f = fs_open(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  std::string block, inserted;
  bool good = true;
  for (int64_t at = 0, b = 0; good && at < size; at += kMiB, ++b) {
    fill(0x4C41524745ULL + static_cast<uint64_t>(b), static_cast<size_t>(std::min(kMiB, size - at)), &block);
    const int64_t end = at + static_cast<int64_t>(block.size());
    size_t split = block.size();
    if (edits) {
      for (const auto& [edit, len] : edits->overwrites) {
        for (int64_t p = std::max(edit, at); p < std::min(edit + len, end); ++p) {
          block[static_cast<size_t>(p - at)] = static_cast<char>(~block[static_cast<size_t>(p - at)]);
        }
      }
      if (edits->insertAt >= at && edits->insertAt < end) {
        split = static_cast<size_t>(edits->insertAt - at);
        fill(0x494E53ULL, static_cast<size_t>(edits->insertBytes), &inserted);
      }
    }
    good = std::fwrite(block.data(), 1, split, f) == split;
    if (good && split < block.size()) {
      good = std::fwrite(inserted.data(), 1, inserted.size(), f) == inserted.size() &&
             std::fwrite(block.data() + split, 1, block.size() - split, f) == block.size() - split;
    }
  }
  good = std::fclose(f) == 0 && good;
  if (!good) throw std::runtime_error("cannot write " + path);
  set_mtime(path, mtime);
}

// Both trees' directories, Client.exe (a new version in the new release) and the program
// files beside it (unchanged): the platform package.
void write_program(const std::string& old_dir, const std::string& new_dir, Clients* c) {
  std::string data;
  for (const std::string& d : {old_dir, new_dir}) {
    if (!fs_make_dirs((d + "/Bin").c_str())) throw std::runtime_error("mkdir " + d);
  }
  test::PeImageOptions pe;
  pe.file_version = pe.product_version = {1, 0, 1, 0};
  std::vector<uint8_t> exe = test::build_pe_image(pe);
  write_file(old_dir + "/Client.exe", std::string(exe.begin(), exe.end()), kOldTime);
  c->oldBytes += static_cast<int64_t>(exe.size());
  pe.file_version = pe.product_version = {1, 0, 2, 0};
  exe = test::build_pe_image(pe);
  write_file(new_dir + "/Client.exe", std::string(exe.begin(), exe.end()), kNewTime);
  count_changed(c, "Client.exe", static_cast<int64_t>(exe.size()));
  for (int k = 0; k < kProgramFiles; ++k) {
    const std::string rel = "Bin/module" + std::to_string(k) + ".dll";
    fill(0x50524F47ULL + static_cast<uint64_t>(k), kProgramFileBytes, &data);
    write_file(old_dir + "/" + rel, data, kOldTime);
    link_file(old_dir + "/" + rel, new_dir + "/" + rel);
    c->oldBytes += kProgramFileBytes;
  }
  c->files = 1 + kProgramFiles;
}

// The large file of a shape: the old copy, and the new one at new_rel with the edits.
void write_large_pair(const std::string& old_dir, const std::string& new_dir, const std::string& old_rel,
                      const std::string& new_rel, int64_t size, const Edits& edits, int64_t piece, Clients* c) {
  const std::string old_path = old_dir + "/" + old_rel, new_path = new_dir + "/" + new_rel;
  fs_make_parent_dirs(old_path.c_str());
  fs_make_parent_dirs(new_path.c_str());
  write_large(old_path, size, nullptr, kOldTime);
  c->oldBytes += size;
  c->files += 1;
  c->large = new_rel;
  c->largeOld = old_rel;
  c->largeBytes = size + edits.insertBytes;
  if (edits.overwrites.empty() && edits.insertAt < 0) {
    link_file(old_path, new_path);  // moved, not changed
    return;
  }
  write_large(new_path, size, &edits, kNewTime);
  c->largeChanged = edits.changed();
  c->largePieces = edits.pieces(piece);
  count_changed(c, new_rel, c->largeBytes);
}

// "files": the program, one large shared file changed in kLargeEdits places of
// kLargeEditBytes, and small shared files of mean_size bytes on average (from half to one
// and a half times it) in directories of 250 under the four shared trees, 1% of them new.
Clients generate_files(const std::string& old_dir, const std::string& new_dir, int64_t files, int64_t mean_size,
                       int64_t large_size, int64_t piece) {
  Clients c;
  write_program(old_dir, new_dir, &c);
  const int64_t small_files = files - c.files - 1;
  Edits edits;
  for (int k = 1; k <= kLargeEdits; ++k) edits.overwrites.emplace_back(large_size / (kLargeEdits + 1) * k, kLargeEditBytes);
  write_large_pair(old_dir, new_dir, kLargeFile, kLargeFile, large_size, edits, piece, &c);

  // 1% of the shared files change: the large one and this many small ones, picked at
  // random over the whole tree.
  const int64_t shared = small_files + 1;
  const int64_t small_changes = std::clamp<int64_t>((shared + 50) / 100 - 1, 0, small_files);
  std::vector<int64_t> order(static_cast<size_t>(small_files));
  for (int64_t i = 0; i < small_files; ++i) order[static_cast<size_t>(i)] = i;
  uint64_t pick = 0x5EEDULL;
  for (int64_t k = 0; k < small_changes; ++k) {
    const int64_t j = k + static_cast<int64_t>(splitmix(&pick) % static_cast<uint64_t>(small_files - k));
    std::swap(order[static_cast<size_t>(k)], order[static_cast<size_t>(j)]);
  }
  std::vector<uint8_t> change(static_cast<size_t>(small_files), 0);  // 1: same size, 2: new size
  for (int64_t k = 0; k < small_changes; ++k) change[static_cast<size_t>(order[static_cast<size_t>(k)])] = k % 2 ? 2 : 1;

  std::string data;
  uint64_t sizes = 0xF11E5ULL;
  for (int64_t i = 0; i < small_files; ++i) {
    char rel[96];
    std::snprintf(rel, sizeof rel, "%s/d%04" PRId64 "/f%06" PRId64 ".bin", kTrees[(i / kFilesPerDir) % 4],
                  i / kFilesPerDir, i);
    const std::string o = old_dir + "/" + rel, n = new_dir + "/" + rel;
    if (i % kFilesPerDir == 0) {
      fs_make_parent_dirs(o.c_str());
      fs_make_parent_dirs(n.c_str());
    }
    const int64_t size = mean_size / 2 + static_cast<int64_t>(splitmix(&sizes) % static_cast<uint64_t>(mean_size + 1));
    const int64_t mtime = kOldTime - static_cast<int64_t>(static_cast<uint64_t>(i) * 7919 % 86400);
    fill(static_cast<uint64_t>(i), static_cast<size_t>(size), &data);
    write_file(o, data, mtime);
    c.oldBytes += size;
    const uint8_t how = change[static_cast<size_t>(i)];
    if (how == 0) {
      link_file(o, n);
      continue;
    }
    const int64_t new_size = how == 1 ? size : std::max<int64_t>(1, size * (3 + i % 3) / 4);
    fill(static_cast<uint64_t>(i) + (1ULL << 40), static_cast<size_t>(new_size), &data);
    write_file(n, data, kNewTime);
    count_changed(&c, rel, new_size);
  }
  c.files += small_files;
  char line[256];
  std::snprintf(line, sizeof line,
                "%" PRId64 " small shared files and the large one (in %d places of %" PRId64 " bytes) changed, and Client.exe",
                c.changedSmallFiles, kLargeEdits, kLargeEditBytes);
  c.description = line;
  return c;
}

// "archive": one large archive with 100 overwrites of 16 KiB scattered over it and 1 KiB
// inserted at a tenth of it.
Clients generate_archive(const std::string& old_dir, const std::string& new_dir, int64_t size, int64_t piece) {
  constexpr int kOverwrites = 100;
  constexpr int64_t kOverwriteBytes = 16 * 1024;
  Clients c;
  write_program(old_dir, new_dir, &c);
  Edits edits;
  uint64_t pick = 0xA4C41FEULL;
  const int64_t slot = size / kOverwrites;  // one overwrite at a random place of each slot
  for (int k = 0; k < kOverwrites; ++k) {
    edits.overwrites.emplace_back(k * slot + static_cast<int64_t>(splitmix(&pick) % static_cast<uint64_t>(slot - kOverwriteBytes)),
                                  kOverwriteBytes);
  }
  edits.insertAt = size / 10;
  edits.insertBytes = 1024;
  write_large_pair(old_dir, new_dir, "Data/Archive/Content.pak", "Data/Archive/Content.pak", size, edits, piece, &c);
  c.description = "the archive: 100 overwrites of 16 KiB scattered over it, 1 KiB inserted at 10%; and Client.exe";
  return c;
}

// "moved": a large file moved to another folder, its content unchanged.
Clients generate_moved(const std::string& old_dir, const std::string& new_dir, int64_t size, int64_t piece) {
  Clients c;
  write_program(old_dir, new_dir, &c);
  write_large_pair(old_dir, new_dir, "Data/Movies/Intro.bik", "Data/Cinematics/Intro.bik", size, Edits{}, piece, &c);
  c.description = "the large file moved from Data/Movies/ to Data/Cinematics/; and Client.exe";
  return c;
}

// "overwrite": one MiB of a large file overwritten in place, at an offset that is no
// multiple of anything.
Clients generate_overwrite(const std::string& old_dir, const std::string& new_dir, int64_t size, int64_t piece) {
  Clients c;
  write_program(old_dir, new_dir, &c);
  Edits edits;
  edits.overwrites.emplace_back(size / 5 * 2 + 12345, kMiB);
  write_large_pair(old_dir, new_dir, "Data/Archive/World.pak", "Data/Archive/World.pak", size, edits, piece, &c);
  c.description = "1 MiB of the large file overwritten in place; and Client.exe";
  return c;
}

// "client": release 1 of the sample client, and release 2 with `change` of its files
// changed (some removed, as many added) and a new Client.exe.
Clients generate_client(const std::string& old_dir, const std::string& new_dir, int64_t files, int64_t bytes,
                        double change) {
  bench::write_sample_client(old_dir, bytes, files, 1);
  bench::write_sample_client(new_dir, bytes, files, 2, change);
  Clients c;
  std::map<std::string, int64_t> old_files;
  bench::for_each_file(old_dir, [&](const std::filesystem::directory_entry& e, const std::string& rel) {
    old_files[rel] = static_cast<int64_t>(e.file_size());
    c.oldBytes += static_cast<int64_t>(e.file_size());
  });
  char old_hex[SHA256_HEX_SIZE], new_hex[SHA256_HEX_SIZE];
  bench::for_each_file(new_dir, [&](const std::filesystem::directory_entry& e, const std::string& rel) {
    ++c.files;
    const int64_t size = static_cast<int64_t>(e.file_size());
    const auto old = old_files.find(rel);
    if (old != old_files.end() && old->second == size && sha256_hex_of_file((old_dir + "/" + rel).c_str(), old_hex) &&
        sha256_hex_of_file((new_dir + "/" + rel).c_str(), new_hex) && std::strcmp(old_hex, new_hex) == 0) {
      return;
    }
    count_changed(&c, rel, size);
  });
  char line[160];
  std::snprintf(line, sizeof line, "%zu files new or changed (%.0f%% of the files touched), Client.exe among them",
                c.changed.size(), change * 100);
  c.description = line;
  return c;
}

// ---- the channel -----------------------------------------------------------------------

// Where the channel is published: a fresh directory under /dev/shm when that has room for
// it, else under the work directory. The publisher flushes every file it stores to disk,
// which takes minutes for 100,000 files on a disk and nothing in memory; nginx serves the
// channel from memory either way, the tree being fresh in the page cache. Removed at the end.
class ChannelDir {
 public:
  ChannelDir(const test::TempDir& work, uint64_t needed) {
    uint64_t free_bytes = 0;
    std::string tmpl = "/dev/shm/kexpatch-XXXXXX";
    if (fs_kind("/dev/shm") == FsKind::kDirectory && fs_free_space("/dev/shm", &free_bytes) &&
        free_bytes > needed + static_cast<uint64_t>(kGiB) && ::mkdtemp(tmpl.data()) != nullptr) {
      owned_ = tmpl;
      path_ = owned_ + "/channel";
    } else {
      path_ = work.sub("channel");
    }
  }
  ~ChannelDir() {
    if (!owned_.empty()) fs_remove_tree(owned_.c_str());
  }
  ChannelDir(const ChannelDir&) = delete;
  ChannelDir& operator=(const ChannelDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string owned_;
  std::string path_;
};

void publish(const std::string& client, const std::string& channel, const char* version) {
  bench::publish_client({client, channel, version, 4});
}

struct PlatformPackage {
  int64_t bytes = 0;
  size_t chunks = 0;
};

PlatformPackage read_platform_package(const std::string& pointer_file) {
  cJSON* doc = bench::read_json(pointer_file);
  PlatformPackage p;
  bool found = false;
  bench::for_each_first_install_package(doc, [&](const cJSON* entry, const std::string& id) {
    if (id != "win-x64" || !cJSON_IsObject(entry)) return;
    found = true;
    const cJSON* chunk = nullptr;
    cJSON_ArrayForEach(chunk, cJSON_GetObjectItemCaseSensitive(entry, "chunks")) {
      const cJSON* bytes = cJSON_GetObjectItemCaseSensitive(chunk, "bytes");
      if (cJSON_IsNumber(bytes)) p.bytes += static_cast<int64_t>(bytes->valuedouble);
      ++p.chunks;
    }
  });
  cJSON_Delete(doc);
  if (!found) throw std::runtime_error(pointer_file + " has no win-x64 package");
  return p;
}

// The release's shared-files manifest as far as the figures need it.
struct Manifest {
  std::string path;   // in the channel, "simple/manifests/..."
  int64_t bytes = 0;  // of the plain document
  int64_t wire = 0;   // of the publisher's gzip copy beside it, else of a gzip of it made here
  bool publisherGzip = false;
  std::unordered_map<std::string, std::string> owner;  // remote path -> the file's path
  struct Chunk {
    std::string sha256;
    int64_t bytes = 0;
  };
  std::unordered_map<std::string, std::vector<Chunk>> pieces;  // file -> its chunks (whole: one)
};

int64_t gzip_size(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const int64_t n = static_cast<int64_t>(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip of the manifest failed");
  return n;
}

Manifest read_manifest(const std::string& channel) {
  Manifest m;
  cJSON* pointer = bench::read_json(channel + "/simple/latest.json");
  const cJSON* path = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(pointer, "sharedFiles"), "manifest");
  if (cJSON_IsString(path)) m.path = path->valuestring;
  cJSON_Delete(pointer);
  if (m.path.empty()) throw std::runtime_error("the pointer names no shared-files manifest");
  const std::string file = channel + "/" + m.path;
  const std::string text = bench::read_whole(file);
  m.bytes = static_cast<int64_t>(text.size());
  if (const int64_t gz = fs_file_size((file + ".gz").c_str()); gz >= 0) {
    m.wire = gz;
    m.publisherGzip = true;
  } else {
    m.wire = gzip_size(text);
  }
  cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
  if (!doc) throw std::runtime_error("cannot parse " + file);
  auto str = [](const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? std::string(v->valuestring) : std::string();
  };
  auto num = [](const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : int64_t{0};
  };
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(doc, "files")) {
    const std::string rel = str(entry, "path");
    std::vector<Manifest::Chunk>& pieces = m.pieces[rel];
    if (const std::string whole = str(entry, "file"); !whole.empty()) {
      m.owner[whole] = rel;
      pieces.push_back({str(entry, "sha256"), num(entry, "size")});
      continue;
    }
    const cJSON* chunk = nullptr;
    cJSON_ArrayForEach(chunk, cJSON_GetObjectItemCaseSensitive(entry, "chunks")) {
      m.owner[str(chunk, "file")] = rel;
      pieces.push_back({str(chunk, "sha256"), num(chunk, "bytes")});
    }
  }
  cJSON_Delete(doc);
  return m;
}

// The chunks of the new copy of a file that the old copy does not have, as published.
struct ChangedChunks {
  size_t count = 0, of = 0;
  int64_t bytes = 0, largest = 0;
};

ChangedChunks changed_chunks(const Manifest& old_m, const std::string& old_rel, const Manifest& new_m,
                             const std::string& new_rel) {
  ChangedChunks r;
  std::set<std::string> had;
  if (const auto o = old_m.pieces.find(old_rel); o != old_m.pieces.end()) {
    for (const Manifest::Chunk& c : o->second) had.insert(c.sha256);
  }
  if (const auto n = new_m.pieces.find(new_rel); n != new_m.pieces.end()) {
    for (const Manifest::Chunk& c : n->second) {
      ++r.of;
      r.largest = std::max(r.largest, c.bytes);
      if (had.count(c.sha256)) continue;
      ++r.count;
      r.bytes += c.bytes;
    }
  }
  return r;
}

// What nginx sent for a run, by kind of file: the shared files by whether they belong to
// the shape's large file, after the new release's manifest; other requests under
// simple/assets/ (files the manifest does not name) apart.
struct Received {
  int64_t pointer = 0, manifest = 0, small = 0, large = 0, assets = 0, packages = 0, other = 0;
  size_t requests = 0, failed = 0;
  int64_t total() const { return pointer + manifest + small + large + assets + packages + other; }
};

Received tally(const std::vector<test::AccessEntry>& log, size_t from, const Manifest& manifest,
               const std::string& large) {
  Received r;
  for (size_t i = from; i < log.size(); ++i) {
    const test::AccessEntry& e = log[i];
    ++r.requests;
    if (e.status != 200 && e.status != 206) ++r.failed;
    auto under = [&](const char* prefix) { return e.path.rfind(prefix, 0) == 0; };
    if (e.path == "/simple/latest.json") {
      r.pointer += e.body_bytes;
    } else if (under("/simple/manifests/")) {
      r.manifest += e.body_bytes;
    } else if (under("/simple/assets/")) {
      const auto owner = manifest.owner.find(e.path.substr(1));
      if (owner == manifest.owner.end()) {
        r.assets += e.body_bytes;
      } else if (!large.empty() && owner->second == large) {
        r.large += e.body_bytes;
      } else {
        r.small += e.body_bytes;
      }
    } else if (under("/simple/releases/")) {
      r.packages += e.body_bytes;
    } else {
      r.other += e.body_bytes;
    }
  }
  return r;
}

// ---- servers' CPU time -----------------------------------------------------------------

// Files under /proc report no size; they are read until they end.
std::string read_proc(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// utime + stime + cutime + cstime of a process, in seconds: its own time and that of the
// children it reaped.
double process_cpu(int pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;  // from field 3 (state) on
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 15) return 0;
  double ticks = 0;
  for (size_t f = 11; f <= 14; ++f) ticks += std::stod(fields[f]);  // fields 14 to 17
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool has_children(int pid) {
  const std::string p = std::to_string(pid);
  return read_proc("/proc/" + p + "/task/" + p + "/children").find_first_not_of(" \n") != std::string::npos;
}

// ---- the rsync daemon ------------------------------------------------------------------

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// `rsync --daemon` in the foreground on 127.0.0.1, serving one read-only module "release",
// with its own configuration, pid file and log in dir; no chroot, as the user running this.
// Stopped by its own pid; it also gets SIGTERM when this process ends.
class RsyncDaemon {
 public:
  RsyncDaemon(const std::string& dir, const std::string& tree) {
    const std::string conf = dir + "/rsyncd.conf";
    test::write_text(conf, "pid file = " + dir + "/rsyncd.pid\nlog file = " + dir +
                               "/rsyncd.log\nuse chroot = no\nuid = " + std::to_string(::getuid()) +
                               "\ngid = " + std::to_string(::getgid()) + "\n[release]\n  path = " + tree +
                               "\n  read only = yes\n");
    for (int attempt = 0; attempt < 5 && pid_ == 0; ++attempt) {
      const int port = free_port();
      const std::vector<std::string> argv = {"rsync", "--daemon", "--no-detach", "--config=" + conf,
                                             "--address=127.0.0.1", "--port=" + std::to_string(port)};
      std::vector<char*> args = bench::exec_args(argv);
      const std::string out = dir + "/rsyncd.out";
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
          ::dup2(fd, STDOUT_FILENO);
          ::dup2(fd, STDERR_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
      }
      const auto t0 = Clock::now();
      while (since(t0) < 10) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // gone: the port was taken, or worse
        if (accepts(port)) {
          pid_ = pid;
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (pid_ == 0) {
      std::string log;
      fs_read_file((dir + "/rsyncd.out").c_str(), 65536, &log);
      throw std::runtime_error("the rsync daemon did not come up: " + log);
    }
  }
  ~RsyncDaemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  RsyncDaemon(const RsyncDaemon&) = delete;
  RsyncDaemon& operator=(const RsyncDaemon&) = delete;

  int pid() const { return pid_; }
  std::string url() const { return "rsync://127.0.0.1:" + std::to_string(port_) + "/release/"; }

  // Waits (up to 5 s) until the daemon has reaped the child that served a connection, so
  // that its time is in the daemon's figures.
  void wait_idle() const {
    const auto t0 = Clock::now();
    while (has_children(pid_) && since(t0) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

struct RsyncStats {
  int64_t received = 0, sent = 0, literal = 0, matched = 0, transferred = 0;
};

int64_t stat_number(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) throw std::runtime_error("rsync --stats printed no \"" + label + "\"");
  std::string digits;
  for (size_t i = at + label.size(); i < text.size() && text[i] != '\n'; ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digits += text[i];
    } else if (text[i] != ',' && text[i] != ' ' && text[i] != '.') {
      break;
    } else if (text[i] == ' ' && !digits.empty()) {
      break;
    }
  }
  if (digits.empty()) throw std::runtime_error("rsync --stats: no number after \"" + label + "\"");
  return std::stoll(digits);
}

RsyncStats parse_rsync_stats(const std::string& text) {
  RsyncStats s;
  s.received = stat_number(text, "Total bytes received:");
  s.sent = stat_number(text, "Total bytes sent:");
  s.literal = stat_number(text, "Literal data:");
  s.matched = stat_number(text, "Matched data:");
  s.transferred = stat_number(text, "Number of regular files transferred:");
  return s;
}

// ---- comparing trees -------------------------------------------------------------------

// Every regular file below root by its '/'-separated relative path, with its size. The
// relative path is cut from the full one: asking std::filesystem for it resolves every
// component of both paths, which takes minutes for three trees of 100,000 files.
std::unordered_map<std::string, int64_t> list_tree(const std::string& root) {
  namespace fsys = std::filesystem;
  std::unordered_map<std::string, int64_t> files;
  const size_t cut = fsys::path(root).string().size() + 1;
  for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    files[it->path().generic_string().substr(cut)] = static_cast<int64_t>(it->file_size());
  }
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

struct TreeCheck {
  size_t files = 0, hashed = 0, own = 0;
  std::vector<std::string> problems;  // the first differences; empty when the trees agree
};

TreeCheck check_tree(const std::string& got_root, const std::string& want_root,
                     const std::unordered_map<std::string, int64_t>& want, const std::vector<std::string>& changed) {
  const auto got = list_tree(got_root);
  TreeCheck r;
  auto note = [&](const std::string& line) {
    if (r.problems.size() < 20) r.problems.push_back(line);
  };
  std::set<std::string> sample(changed.begin(), changed.end());
  std::vector<std::string> names;
  names.reserve(want.size());
  for (const auto& [rel, size] : want) names.push_back(rel);
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size(); i += std::max<size_t>(1, names.size() / 500)) sample.insert(names[i]);
  for (const std::string& rel : names) {
    const auto g = got.find(rel);
    if (g == got.end()) {
      note("missing: " + rel);
    } else if (g->second != want.at(rel)) {
      note("size " + std::to_string(g->second) + " instead of " + std::to_string(want.at(rel)) + ": " + rel);
    }
  }
  for (const auto& [rel, size] : got) {
    if (want.count(rel)) continue;
    if (launcher_owned(rel)) {
      ++r.own;
    } else {
      note("not in the new release: " + rel);
    }
  }
  for (const std::string& rel : sample) {
    if (!got.count(rel)) continue;
    if (file_digest(got_root + "/" + rel) != file_digest(want_root + "/" + rel)) note("content differs: " + rel);
    ++r.hashed;
  }
  r.files = names.size();
  return r;
}

// ---- the contenders --------------------------------------------------------------------

struct OursRun {
  Measure m;
  // When each new stage line ("STAGE=N text", the percentage left out, counters and file
  // names folded) was first read, in seconds from the start.
  std::vector<std::pair<std::string, double>> timeline;
};

OursRun run_ours(const std::vector<std::string>& argv) {
  OursRun r;
  std::vector<std::string> protocol;
  bool success = false;
  Clock::time_point start;
  auto on_line = [&](const std::string& line) {
    if (line.rfind("PROGRESS", 0) == 0) return;
    if (line.rfind("STAGE=", 0) == 0) {
      const size_t space = line.find(' ');
      const size_t text = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
      // Counters ("(251/1995)") and file names change within a step: one entry for them.
      std::string what = text == std::string::npos ? "" : line.substr(text + 1);
      if (what.find('/') != std::string::npos && what.find("(") == std::string::npos) what = "<file>";
      what = what.substr(0, what.find(" ("));
      const std::string key = line.substr(0, space) + " " + what;
      if (r.timeline.empty() || r.timeline.back().first != key) r.timeline.emplace_back(key, since(start));
      return;
    }
    if (line == "SUCCESS") success = true;
    protocol.push_back(line);
    if (line == "UPDATING" || line == "SUCCESS") r.timeline.emplace_back(line, since(start));
  };
  ::sync();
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

void print_timeline(const OursRun& run) {
  constexpr size_t kShown = 30;
  std::printf("    stage lines first seen at (s):\n");
  for (size_t i = 0; i < run.timeline.size() && i < kShown; ++i) {
    std::printf("      %7.2f  %s\n", run.timeline[i].second, run.timeline[i].first.c_str());
  }
  if (run.timeline.size() > kShown) {
    std::printf("      ... %zu more, the last at %.2f: %s\n", run.timeline.size() - kShown, run.timeline.back().second,
                run.timeline.back().first.c_str());
  }
}

void copy_tree(const std::string& from, const std::string& to) {
  fs_remove_tree(to.c_str());
  bench::run_measured({"cp", "-a", from, to}, "/dev/null");
}

// ---- the driver ------------------------------------------------------------------------

const char* const kShapes[] = {"files", "archive", "moved", "overwrite", "client"};

const bench::CommandLine kCommandLine(
    "patch_bench",
    "usage: patch_bench [--shape files|archive|moved|overwrite|client|all] [--files N]\n"
    "                   [--size BYTES[K|M|G]] [--large BYTES[K|M|G]] [--piece BYTES[K|M|G]]\n"
    "                   [--rounds R] [--https] [--forget-cuts] [--launcher PATH]\n");

struct Options {
  std::string shape = "files";
  int64_t files = 0;  // 0: the shape's own default
  int64_t size = 4096;
  int64_t large = 0;  // 0: the shape's own default
  int64_t piece = 64 * 1024;
  int64_t rounds = 1;
  bool https = false;
  bool forget_cuts = false;
  std::string launcher = KEX_LAUNCHER_BIN;
};

Options parse_options(int argc, char** argv) {
  Options o;
  kCommandLine.parse(argc, argv,
                     {{"--shape", &o.shape},
                      {"--files", &o.files},
                      {"--size", &o.size},
                      {"--large", &o.large},
                      {"--piece", &o.piece},
                      {"--rounds", &o.rounds},
                      {"--https", &o.https},
                      {"--forget-cuts", &o.forget_cuts},
                      {"--launcher", &o.launcher}});
  if (o.shape != "all" && std::find(std::begin(kShapes), std::end(kShapes), o.shape) == std::end(kShapes)) {
    kCommandLine.usage("unknown shape " + o.shape);
  }
  if (o.files != 0 && (o.files < 100 || o.files > 100000)) {
    kCommandLine.usage("--files must be 100 to 100000 (a release's limit)");
  }
  if (o.size < 2 || o.size > 64 * kMiB) kCommandLine.usage("--size must be 2 bytes to 64M");
  if (o.large != 0 && (o.large <= publisher::DEFAULT_CHUNK_SIZE || o.large > 16 * kGiB)) {
    kCommandLine.usage("--large must be more than a chunk (24M) and at most 16G");
  }
  if (o.piece < 4096 || o.piece > 24 * kMiB) kCommandLine.usage("--piece must be 4K to 24M");
  if (o.rounds < 1 || o.rounds > 20) kCommandLine.usage("--rounds out of range");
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

double mb(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }
double mib(int64_t bytes) { return static_cast<double>(bytes) / kMiB; }
const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// One shape: its two releases published, the old one installed by the launcher, then the
// patch by the launcher and by rsync, round after round. 0 when both trees came out right.
int run_shape(const Options& opt, const std::string& shape) {
  const int64_t files = opt.files ? opt.files : shape == "client" ? 300 : 100000;
  const int64_t large = opt.large ? opt.large : (shape == "archive" || shape == "overwrite") ? kGiB : 128 * kMiB;
  std::printf("==== shape %s\n", shape.c_str());

  test::TempDir work;
  // Old tree, the channel, the launcher's installed directory and its copy, rsync's copy;
  // small files take at least a block each. dd writes as much as the large file beside them.
  const uint64_t tree =
      shape == "files"
          ? static_cast<uint64_t>(files) * static_cast<uint64_t>(std::max<int64_t>(opt.size, 4096) * 3 / 2) +
                static_cast<uint64_t>(large)
      : shape == "client" ? static_cast<uint64_t>(kClientBytes)
                          : static_cast<uint64_t>(large);
  const uint64_t needed = tree * 7 + static_cast<uint64_t>(kGiB);
  uint64_t free_bytes = 0;
  if (fs_free_space(work.path().c_str(), &free_bytes) && free_bytes < needed) {
    std::fprintf(stderr, "patch_bench: %.1f GiB free under %s, about %.1f GiB needed\n",
                 static_cast<double>(free_bytes) / kGiB, work.path().c_str(), static_cast<double>(needed) / kGiB);
    return 1;
  }

  // ---- the releases and the channel (not timed)
  const std::string old_client = work.sub("client-old");
  const std::string new_client = work.sub("client-new");
  const ChannelDir channel_dir(work, tree * 2);
  const std::string& channel = channel_dir.path();
  std::printf("generating two releases...\n");
  auto t0 = Clock::now();
  const Clients clients =
      shape == "files"     ? generate_files(old_client, new_client, files, opt.size, large, opt.piece)
      : shape == "archive" ? generate_archive(old_client, new_client, large, opt.piece)
      : shape == "moved"   ? generate_moved(old_client, new_client, large, opt.piece)
      : shape == "overwrite" ? generate_overwrite(old_client, new_client, large, opt.piece)
                             : generate_client(old_client, new_client, files, kClientBytes, kClientChange);
  std::printf("  done in %.1f s: %" PRId64 " files, %.1f MB; %s (%.2f MB in the new release)\n", since(t0),
              clients.files, mb(clients.oldBytes), clients.description.c_str(), mb(clients.changedBytes));
  std::printf("publishing the old release %s (schema 4) into %s...\n", kOldVersion, channel.c_str());
  t0 = Clock::now();
  publish(old_client, channel, kOldVersion);
  const Manifest old_manifest = read_manifest(channel);
  std::printf("  done in %.1f s\n", since(t0));

  test::NginxServer server(channel);
  const std::string base = opt.https ? server.base_url() : server.base_url_http();
  const std::string launcher_dir = work.sub("launcher");
  const std::string launcher = launcher_dir + "/KexLauncher";
  if (!fs_make_dirs(launcher_dir.c_str())) throw std::runtime_error("mkdir " + launcher_dir);
  std::filesystem::copy_file(opt.launcher, launcher);
  if (opt.https) {
    test::write_text(launcher_dir + "/KexLauncher.settings.json", "{\"caFile\":" + json_string(server.ca_file()) + "}\n");
  }

  // ---- the launcher's first install of the old release (not part of the comparison)
  const std::string installed = work.sub("game-old");
  if (!fs_make_dirs(installed.c_str())) throw std::runtime_error("mkdir " + installed);
  std::printf("nginx at %s; the launcher installs the old release...\n", base.c_str());
  size_t logged = server.access_log().size();
  const OursRun first = run_ours({launcher, "--headless", "--root", installed, "--source", base});
  std::vector<test::AccessEntry> log = server.access_log(logged + 1);
  const Received first_received = tally(log, logged, old_manifest, clients.largeOld);
  std::printf("  done in %.2f s, cpu %.2f s, %.1f MB in %zu requests\n", first.m.wall, first.m.cpu,
              mb(first_received.total()), first_received.requests);

  std::printf("publishing the new release %s into the same channel...\n", kNewVersion);
  t0 = Clock::now();
  publish(new_client, channel, kNewVersion);
  const PlatformPackage platform = read_platform_package(channel + "/simple/latest.json");
  const Manifest manifest = read_manifest(channel);
  std::printf("  done in %.1f s; platform package %.1f MB in %zu chunks; manifest %.1f MB\n", since(t0),
              mb(platform.bytes), platform.chunks, mb(manifest.bytes));

  const std::string rsync_dir = work.sub("rsyncd");
  if (!fs_make_dirs(rsync_dir.c_str())) throw std::runtime_error("mkdir " + rsync_dir);
  RsyncDaemon daemon(rsync_dir, new_client);
  std::printf("rsync daemon at %s\n\n", daemon.url().c_str());

  // ---- the rounds
  const std::string game = work.sub("game");
  const std::string dest = work.sub("rsync-dest");
  const std::string stats_file = work.sub("rsync-stats.txt");
  std::vector<std::string> ours_argv = {launcher, "--headless", "--root", game, "--source", base};
  bench::apply_bench_wrap(&ours_argv);
  const std::vector<std::string> rsync_argv = {"rsync", "-a", "--delete", "--stats", daemon.url(), dest + "/"};

  struct Side {
    Measure m;
    double server_cpu = 0;
    int64_t received = 0;
    double sync = 0;  // rsync: seconds of a sync(2) right after it, not part of its figures
  };
  Side ours_best, peer_best;
  double dd_wall = 0;  // archive: the best dd of the rounds
  Received ours_received;
  RsyncStats peer_stats;
  for (int64_t round = 1; round <= opt.rounds; ++round) {
    std::printf("round %" PRId64 " of %" PRId64 "\n", round, opt.rounds);

    copy_tree(installed, game);
    if (opt.forget_cuts) fs_remove_tree((game + "/.launcher-cache/s4-cuts").c_str());
    logged = server.access_log().size();
    double cpu0 = process_cpu(server.pid());
    const OursRun ours = run_ours(ours_argv);
    Side o;
    o.m = ours.m;
    o.server_cpu = process_cpu(server.pid()) - cpu0;
    log = server.access_log(logged + 1);
    const Received got = tally(log, logged, manifest, clients.large);
    o.received = got.total();
    std::printf("  ours: KexLauncher --headless    %8.2f s  cpu %6.2f s  server cpu %6.2f s  received %10" PRId64
                " bytes in %zu requests\n",
                o.m.wall, o.m.cpu, o.server_cpu, o.received, got.requests);
    print_timeline(ours);
    if (round == 1 || o.m.wall < ours_best.m.wall) {
      ours_best = o;
      ours_received = got;
    }
    if (shape == "archive") {
      // dd writing as much as the new archive, flushed, on the disk of the game directory,
      // beside the launcher's run: the machine's load of the moment weighs on both.
      const std::string dd_file = work.sub("dd.out");
      const double dd = bench::run_measured({"dd", "if=/dev/zero", "of=" + dd_file, "bs=1M",
                                             "count=" + std::to_string((clients.largeBytes + kMiB - 1) / kMiB),
                                             "conv=fdatasync", "status=none"},
                                            "/dev/null")
                            .wall;
      fs_remove_file(dd_file.c_str());
      std::printf("  dd:   of the archive's size, conv=fdatasync %8.2f s\n", dd);
      if (round == 1 || dd < dd_wall) dd_wall = dd;
    }

    copy_tree(old_client, dest);
    ::sync();
    cpu0 = process_cpu(daemon.pid());
    Side p;
    p.m = bench::run_measured(rsync_argv, stats_file);
    // The launcher makes the patch durable before it reports success; rsync never flushes.
    // What that would cost it is shown, outside its figures.
    const auto sync_start = Clock::now();
    ::sync();
    p.sync = since(sync_start);
    daemon.wait_idle();
    p.server_cpu = process_cpu(daemon.pid()) - cpu0;
    const RsyncStats stats = parse_rsync_stats(bench::read_whole(stats_file));
    p.received = stats.received;
    std::printf("  peer: rsync -a --delete         %8.2f s  cpu %6.2f s  server cpu %6.2f s  received %10" PRId64
                " bytes, %" PRId64 " files transferred; a sync right after %.2f s\n",
                p.m.wall, p.m.cpu, p.server_cpu, p.received, stats.transferred, p.sync);
    if (round == 1 || p.m.wall < peer_best.m.wall) {
      peer_best = p;
      peer_stats = stats;
    }
  }
  std::printf("\n");

  // ---- the results of the last round against the new tree
  const auto want = list_tree(new_client);
  const TreeCheck ours_check = check_tree(game, new_client, want, clients.changed);
  const TreeCheck peer_check = check_tree(dest, new_client, want, clients.changed);

  long floor_kib = 0;
  if (shape == "archive") floor_kib = bench::run_measured({"true"}, "/dev/null").maxRssKiB;

  // ---- summary
  std::printf("shape %s: %" PRId64 " files, %.1f MB; %s\n", shape.c_str(), clients.files, mb(clients.oldBytes),
              clients.description.c_str());
  std::printf("ours over %s", opt.https ? "HTTPS" : "plain HTTP");
  if (opt.rounds > 1) std::printf("; best of %" PRId64 " rounds by wall time", opt.rounds);
  if (opt.forget_cuts) std::printf("; the launcher's learned cuts removed before every round");
  std::printf("\n\n%-24s %9s %8s %13s %15s %9s\n", "", "wall s", "cpu s", "server cpu s", "received bytes", "peak MiB");
  std::printf("%-24s %9.2f %8.2f %13.2f %15" PRId64 " %9.1f\n", "ours (KexLauncher)", ours_best.m.wall,
              ours_best.m.cpu, ours_best.server_cpu, ours_best.received, ours_best.m.maxRssKiB / 1024.0);
  std::printf("%-24s %9.2f %8.2f %13.2f %15" PRId64 " %9.1f\n", "peer (rsync -a --delete)", peer_best.m.wall, peer_best.m.cpu,
              peer_best.server_cpu, peer_best.received, peer_best.m.maxRssKiB / 1024.0);
  const double wall_ratio = ours_best.m.wall / peer_best.m.wall;
  std::printf("wall ours/rsync  x%.2f", wall_ratio);
  if (shape == "files") std::printf("  (target at most %.2f: %s)", kWallTarget, verdict(wall_ratio <= kWallTarget));
  std::printf(";  ours/(rsync + a sync right after)  x%.2f\n", ours_best.m.wall / (peer_best.m.wall + peer_best.sync));
  std::printf("cpu  ours/rsync  x%.2f  (with the servers' cpu: x%.2f)\n", ours_best.m.cpu / peer_best.m.cpu,
              (ours_best.m.cpu + ours_best.server_cpu) / (peer_best.m.cpu + peer_best.server_cpu));
  std::printf("received ours/rsync x%.2f;  rsync: literal data %" PRId64 ", matched data %" PRId64 ", sent %" PRId64 "\n",
              static_cast<double>(ours_best.received) / static_cast<double>(peer_best.received), peer_stats.literal,
              peer_stats.matched, peer_stats.sent);

  // What travelled, by kind, against what changed.
  const ChangedChunks chunks = changed_chunks(old_manifest, clients.largeOld, manifest, clients.large);
  const int64_t expected = clients.changedSmallBytes + clients.largePieces + platform.bytes + manifest.wire;
  const Received& r = ours_received;
  std::printf("\n%-26s %15s %15s\n", "ours received, by kind", "bytes", "changed bytes");
  std::printf("  %-24s %15" PRId64 " %15" PRId64 "  (%" PRId64 " files, new or changed)\n", "small shared files", r.small,
              clients.changedSmallBytes, clients.changedSmallFiles);
  if (!clients.large.empty()) {
    std::printf("  %-24s %15" PRId64 " %15" PRId64 "  (%" PRId64 " bytes edited, in %" PRId64
                "-byte pieces; as published, %zu of its %zu chunks new: %" PRId64 " bytes)\n",
                "large-file pieces", r.large, clients.largePieces, clients.largeChanged, opt.piece, chunks.count,
                chunks.of, chunks.bytes);
  }
  std::printf("  %-24s %15" PRId64 "\n", "other assets", r.assets);
  std::printf("  %-24s %15" PRId64 " %15" PRId64 "  (as published, %zu chunks)\n", "program package", r.packages,
              platform.bytes, platform.chunks);
  std::printf("  %-24s %15" PRId64 " %15" PRId64 "  (%s of the %" PRId64 "-byte document)\n", "manifest", r.manifest,
              manifest.wire, manifest.publisherGzip ? "the publisher's gzip copy" : "a gzip made here",
              manifest.bytes);
  std::printf("  %-24s %15" PRId64 "\n", "pointer and other", r.pointer + r.other);
  std::printf("  %-24s %15" PRId64 " %15" PRId64 "  x%.3f", "total", r.total(), expected,
              static_cast<double>(r.total()) / static_cast<double>(expected));
  if (shape == "files") {
    std::printf("  (target at most %.2f: %s)", kBytesTarget,
                verdict(static_cast<double>(r.total()) <= kBytesTarget * static_cast<double>(expected)));
  }
  std::printf("\n  %zu requests, %zu not 200/206\n\n", r.requests, r.failed);

  // The shape's own targets.
  if (shape == "archive") {
    const double share = static_cast<double>(r.large) / static_cast<double>(clients.largeBytes);
    std::printf("archive: received %" PRId64 " bytes of it, %.2f%% of the archive (target at most %.0f%%: %s); "
                "rsync received %.2f%% of it over the whole run\n",
                r.large, share * 100, kArchiveShareTarget * 100, verdict(share <= kArchiveShareTarget),
                100.0 * static_cast<double>(peer_best.received) / static_cast<double>(clients.largeBytes));
    const double ours_rate = static_cast<double>(clients.largeBytes) / ours_best.m.wall;
    const double dd_rate = static_cast<double>(clients.largeBytes) / dd_wall;
    std::printf("archive: rebuilt at %.1f MB/s (its size over the launcher's whole update); dd with conv=fdatasync "
                "on the same disk %.2f s%s, %.1f MB/s: x%.2f (target at least %.2f: %s)\n",
                ours_rate / 1e6, dd_wall, opt.rounds > 1 ? " (its best round)" : "", dd_rate / 1e6,
                ours_rate / dd_rate, kRebuildTarget, verdict(ours_rate >= kRebuildTarget * dd_rate));
    std::printf("archive: the launcher's peak resident memory %.1f MiB (target below 128 MiB: %s); a child that "
                "only runs `true` shows %.1f MiB\n",
                ours_best.m.maxRssKiB / 1024.0, verdict(ours_best.m.maxRssKiB < 128 * 1024), floor_kib / 1024.0);
  } else if (shape == "moved") {
    std::printf("moved: received %" PRId64 " bytes of the moved file (%.1f MB; target 0: %s)\n", r.large,
                mb(clients.largeBytes), verdict(r.large == 0));
  } else if (shape == "overwrite") {
    std::printf("overwrite: received %" PRId64 " bytes of the %.0f MiB file; one chunk (its largest as published) %" PRId64
                " bytes: x%.2f chunks (target at most 1: %s)\n",
                r.large, mib(clients.largeBytes), chunks.largest,
                static_cast<double>(r.large) / static_cast<double>(std::max<int64_t>(chunks.largest, 1)),
                verdict(r.large <= chunks.largest));
  } else if (shape == "client") {
    const double ratio = static_cast<double>(r.total()) / static_cast<double>(clients.changedBytes);
    std::printf("client: received / changed bytes (%" PRId64 ") x%.3f (target at most %.2f: %s); rsync x%.3f\n",
                clients.changedBytes, ratio, kClientTarget, verdict(ratio <= kClientTarget),
                static_cast<double>(peer_best.received) / static_cast<double>(clients.changedBytes));
  }

  bool equal = true;
  for (const auto& [name, check] : {std::pair<const char*, const TreeCheck*>{"ours", &ours_check},
                                   std::pair<const char*, const TreeCheck*>{"rsync", &peer_check}}) {
    std::printf("tree %-5s: %zu files compared by name and size, %zu by SHA-256, %zu of the launcher's own skipped: %s\n",
                name, check->files, check->hashed, check->own, check->problems.empty() ? "equal" : "DIFFERENT");
    for (const std::string& p : check->problems) std::printf("  %s\n", p.c_str());
    equal = equal && check->problems.empty();
  }
  std::printf("\n");
  return equal ? 0 : 2;
}

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Each line as it is printed, also into a file: the checks and the clean-up take a while.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options opt = parse_options(argc, argv);
  int result = 0;
  for (const char* shape : kShapes) {
    if (opt.shape != "all" && opt.shape != shape) continue;
    result = std::max(result, run_shape(opt, shape));
  }
  return result;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("patch_bench", [&] { return kex::run(argc, argv); });
}
