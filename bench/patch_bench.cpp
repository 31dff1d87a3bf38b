// A patch of a live game, two ways, in one run, compared: bringing a game directory from one
// client release to the next when 1% of its shared files changed.
//   - ours: `KexLauncher --headless --root <game> --source <url>` over a game directory the
//     launcher installed from a file-level channel (schema 4), updating it to the next
//     release published into the same channel, served by nginx on loopback;
//   - peer: `rsync -a --stats rsync://127.0.0.1:PORT/release/ <copy of the old tree>/` from
//     an rsync daemon on loopback serving the new release's client tree: the classic way
//     of bringing a tree up to date.
// Both run as child processes; wall time, CPU seconds (user + system of the process and
// the children it waited for) and peak resident memory come from wait4. The servers are
// not counted in those figures; what they spent is printed beside them ("server cpu",
// from /proc: nginx runs as one process, the rsync daemon forks a child per connection
// and reaps it). Bytes received: for ours the sum of the body bytes nginx logged for the
// run's requests, for rsync its own "Total bytes received".
// Targets: ours at most half rsync's wall time, and ours receives at most 1.1x the sizes
// of the changed files (the whole large file) plus the platform package.
//
// The client: Client.exe and a few program files (the platform package), one large shared
// file (bigger than a chunk, so the publisher stores it in chunks), and small shared files
// of --size bytes on average (from half to one and a half times it) in directories of 250
// under the four shared trees. --files counts every file of the release, as the publisher
// does (at most 100000). The next release: Client.exe with a new version, 1% of the shared
// files with new content (the large file among them, changed in three places of 4 KiB;
// every other one whole, half of them with a new size), scattered over the tree; every
// other file unchanged, with the same modification time. The new tree shares the unchanged
// files with the old one through hard links.
//
// Not timed: generating the two trees, publishing them, the launcher's first install of
// the old release (its figures are printed), and the copies each round starts from (the
// launcher's installed directory copied with `cp -a` for ours, the old client tree for
// rsync). Both start with those copies in the page cache, after a sync. The launcher
// makes the patched files durable before it reports success, rsync does not: the time of a
// sync right after rsync is printed beside it and not counted.
//
// Afterwards both results are checked against the new tree: every file by name and size,
// the changed ones and a spread of the others by SHA-256. The launcher's own files (hidden
// names in the root, the client configuration it writes) are counted, not compared.
//
// Usage: patch_bench [--files N] [--size BYTES[K|M|G]] [--large BYTES[K|M|G]] [--rounds R]
//                    [--https] [--launcher PATH]
// Defaults: 100000 files, small files of 4K on average, a large file of 128M (6 chunks of
// the publisher's 24 MiB), one round, plain HTTP (rsync's protocol is not encrypted
// either; --https serves ours over TLS), the KexLauncher of this build tree. With several
// rounds the summary takes the best wall time of each side.
// Everything lives in a temporary directory under $TMPDIR, removed at the end.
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

constexpr double kWallTarget = 0.5;
constexpr double kBytesTarget = 1.1;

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

struct Clients {
  int64_t files = 0;             // in each release
  int64_t oldBytes = 0;          // all files of the old release
  int64_t smallFiles = 0;
  int64_t largeBytes = 0;
  std::vector<std::string> changed;  // every file whose content differs in the new release
  int64_t changedSharedFiles = 0;    // ...of them under the shared trees (the large one among them)
  int64_t changedSharedBytes = 0;    // ...their sizes in the new release
};

// The large file, a MiB at a time; the new release's copy has kLargeEdits ranges rewritten,
// spread evenly over it.
void write_large(const std::string& path, int64_t size, bool edited, int64_t mtime) {
  std::FILE* f = fs_open(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  std::string block;
  bool good = true;
  for (int64_t at = 0, b = 0; good && at < size; at += kMiB, ++b) {
    fill(0x4C41524745ULL + static_cast<uint64_t>(b), static_cast<size_t>(std::min(kMiB, size - at)), &block);
    if (edited) {
      for (int k = 1; k <= kLargeEdits; ++k) {
        const int64_t edit = size / (kLargeEdits + 1) * k;
        for (int64_t p = std::max(edit, at); p < std::min({edit + kLargeEditBytes, at + kMiB, size}); ++p) {
          block[static_cast<size_t>(p - at)] = static_cast<char>(~block[static_cast<size_t>(p - at)]);
        }
      }
    }
    good = std::fwrite(block.data(), 1, block.size(), f) == block.size();
  }
  good = std::fclose(f) == 0 && good;
  if (!good) throw std::runtime_error("cannot write " + path);
  set_mtime(path, mtime);
}

Clients generate(const std::string& old_dir, const std::string& new_dir, int64_t files, int64_t mean_size,
                 int64_t large_size) {
  Clients c;
  c.files = files;
  c.smallFiles = files - 2 - kProgramFiles;
  c.largeBytes = large_size;
  std::string data;

  auto both = [&](const std::string& rel) { return std::make_pair(old_dir + "/" + rel, new_dir + "/" + rel); };
  for (const std::string& d : {old_dir, new_dir}) {
    if (!fs_make_dirs((d + "/Bin").c_str())) throw std::runtime_error("mkdir " + d);
  }

  // The platform package: Client.exe changes with every release, the rest stays.
  test::PeImageOptions pe;
  pe.file_version = pe.product_version = {1, 0, 1, 0};
  std::vector<uint8_t> exe = test::build_pe_image(pe);
  auto [old_exe, new_exe] = both("Client.exe");
  write_file(old_exe, std::string(exe.begin(), exe.end()), kOldTime);
  c.oldBytes += static_cast<int64_t>(exe.size());
  pe.file_version = pe.product_version = {1, 0, 2, 0};
  exe = test::build_pe_image(pe);
  write_file(new_exe, std::string(exe.begin(), exe.end()), kNewTime);
  c.changed.push_back("Client.exe");
  for (int k = 0; k < kProgramFiles; ++k) {
    auto [o, n] = both("Bin/module" + std::to_string(k) + ".dll");
    fill(0x50524F47ULL + static_cast<uint64_t>(k), kProgramFileBytes, &data);
    write_file(o, data, kOldTime);
    link_file(o, n);
    c.oldBytes += kProgramFileBytes;
  }

  // The large file.
  auto [old_large, new_large] = both(kLargeFile);
  fs_make_parent_dirs(old_large.c_str());
  fs_make_parent_dirs(new_large.c_str());
  write_large(old_large, large_size, false, kOldTime);
  write_large(new_large, large_size, true, kNewTime);
  c.oldBytes += large_size;
  c.changed.push_back(kLargeFile);
  c.changedSharedBytes += large_size;

  // 1% of the shared files change: the large one and this many small ones, picked at
  // random over the whole tree.
  const int64_t shared = c.smallFiles + 1;
  const int64_t small_changes = std::clamp<int64_t>((shared + 50) / 100 - 1, 0, c.smallFiles);
  c.changedSharedFiles = small_changes + 1;
  std::vector<int64_t> order(static_cast<size_t>(c.smallFiles));
  for (int64_t i = 0; i < c.smallFiles; ++i) order[static_cast<size_t>(i)] = i;
  uint64_t pick = 0x5EEDULL;
  for (int64_t k = 0; k < small_changes; ++k) {
    const int64_t j = k + static_cast<int64_t>(splitmix(&pick) % static_cast<uint64_t>(c.smallFiles - k));
    std::swap(order[static_cast<size_t>(k)], order[static_cast<size_t>(j)]);
  }
  std::vector<uint8_t> change(static_cast<size_t>(c.smallFiles), 0);  // 1: same size, 2: new size
  for (int64_t k = 0; k < small_changes; ++k) change[static_cast<size_t>(order[static_cast<size_t>(k)])] = k % 2 ? 2 : 1;

  uint64_t sizes = 0xF11E5ULL;
  for (int64_t i = 0; i < c.smallFiles; ++i) {
    char rel[96];
    std::snprintf(rel, sizeof rel, "%s/d%04" PRId64 "/f%06" PRId64 ".bin", kTrees[(i / kFilesPerDir) % 4],
                  i / kFilesPerDir, i);
    auto [o, n] = both(rel);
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
    c.changed.push_back(rel);
    c.changedSharedBytes += new_size;
  }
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
  publisher::PublishOptions o;
  o.clientDir = client;
  o.channelDir = channel;
  o.version = version;
  o.schema = 4;
  publisher::PublishStats stats;
  std::string err;
  if (!publisher::publish_client(o, &stats, &err)) throw std::runtime_error("publish " + std::string(version) + ": " + err);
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

// What nginx sent for a run, by kind of file.
struct Received {
  int64_t pointer = 0, manifest = 0, shared = 0, packages = 0, other = 0;
  size_t requests = 0, failed = 0;
  int64_t total() const { return pointer + manifest + shared + packages + other; }
};

Received tally(const std::vector<test::AccessEntry>& log, size_t from) {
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
      r.shared += e.body_bytes;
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

const bench::CommandLine kCommandLine(
    "patch_bench",
    "usage: patch_bench [--files N] [--size BYTES[K|M|G]] [--large BYTES[K|M|G]] [--rounds R]\n"
    "                   [--https] [--launcher PATH]\n");

struct Options {
  int64_t files = 100000;
  int64_t size = 4096;
  int64_t large = 128 * kMiB;
  int64_t rounds = 1;
  bool https = false;
  std::string launcher = KEX_LAUNCHER_BIN;
};

Options parse_options(int argc, char** argv) {
  Options o;
  kCommandLine.parse(argc, argv,
                     {{"--files", &o.files},
                      {"--size", &o.size},
                      {"--large", &o.large},
                      {"--rounds", &o.rounds},
                      {"--https", &o.https},
                      {"--launcher", &o.launcher}});
  if (o.files < 100 || o.files > 100000) kCommandLine.usage("--files must be 100 to 100000 (a release's limit)");
  if (o.size < 2 || o.size > 64 * kMiB) kCommandLine.usage("--size must be 2 bytes to 64M");
  if (o.large <= publisher::DEFAULT_CHUNK_SIZE || o.large > 16 * kGiB) {
    kCommandLine.usage("--large must be more than a chunk (24M) and at most 16G");
  }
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

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Each line as it is printed, also into a file: the checks and the clean-up take a while.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options opt = parse_options(argc, argv);

  test::TempDir work;
  // Old tree, the channel, the launcher's installed directory and its copy, rsync's copy;
  // small files take at least a block each.
  const uint64_t tree = static_cast<uint64_t>(opt.files) * static_cast<uint64_t>(std::max<int64_t>(opt.size, 4096) * 3 / 2) +
                        static_cast<uint64_t>(opt.large);
  const uint64_t needed = tree * 6 + static_cast<uint64_t>(kGiB);
  uint64_t free_bytes = 0;
  if (fs_free_space(work.path().c_str(), &free_bytes) && free_bytes < needed) {
    std::fprintf(stderr, "patch_bench: %.1f GiB free under %s, about %.1f GiB needed\n",
                 static_cast<double>(free_bytes) / kGiB, work.path().c_str(), static_cast<double>(needed) / kGiB);
    return 1;
  }

  // ---- the releases and the channel (not timed)
  const std::string old_client = work.sub("client-old");
  const std::string new_client = work.sub("client-new");
  const ChannelDir channel_dir(work, tree + static_cast<uint64_t>(opt.large));
  const std::string& channel = channel_dir.path();
  std::printf("generating two releases of %" PRId64 " files (small ones of %" PRId64 " bytes on average, one of %.0f MiB)...\n",
              opt.files, opt.size, static_cast<double>(opt.large) / kMiB);
  std::fflush(stdout);
  auto t0 = Clock::now();
  const Clients clients = generate(old_client, new_client, opt.files, opt.size, opt.large);
  std::printf("  done in %.1f s: %.1f MB; %" PRId64 " shared files change (%.1f MB in the new release), and Client.exe\n",
              since(t0), mb(clients.oldBytes), clients.changedSharedFiles, mb(clients.changedSharedBytes));
  std::printf("publishing the old release %s (schema 4) into %s...\n", kOldVersion, channel.c_str());
  std::fflush(stdout);
  t0 = Clock::now();
  publish(old_client, channel, kOldVersion);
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
  std::fflush(stdout);
  size_t logged = server.access_log().size();
  const OursRun first = run_ours({launcher, "--headless", "--root", installed, "--source", base});
  std::vector<test::AccessEntry> log = server.access_log(logged + 1);
  const Received first_received = tally(log, logged);
  std::printf("  done in %.2f s, cpu %.2f s, %.1f MB in %zu requests\n", first.m.wall, first.m.cpu,
              mb(first_received.total()), first_received.requests);

  std::printf("publishing the new release %s into the same channel...\n", kNewVersion);
  std::fflush(stdout);
  t0 = Clock::now();
  publish(new_client, channel, kNewVersion);
  const PlatformPackage platform = read_platform_package(channel + "/simple/latest.json");
  std::printf("  done in %.1f s; platform package %.1f MB in %zu chunks\n", since(t0), mb(platform.bytes),
              platform.chunks);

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
  const std::vector<std::string> rsync_argv = {"rsync", "-a", "--stats", daemon.url(), dest + "/"};

  struct Side {
    Measure m;
    double server_cpu = 0;
    int64_t received = 0;
    double sync = 0;  // rsync: seconds of a sync(2) right after it, not part of its figures
  };
  Side ours_best, peer_best;
  Received ours_received;
  RsyncStats peer_stats;
  for (int64_t round = 1; round <= opt.rounds; ++round) {
    std::printf("round %" PRId64 " of %" PRId64 "\n", round, opt.rounds);
    std::fflush(stdout);

    copy_tree(installed, game);
    logged = server.access_log().size();
    double cpu0 = process_cpu(server.pid());
    const OursRun ours = run_ours(ours_argv);
    Side o;
    o.m = ours.m;
    o.server_cpu = process_cpu(server.pid()) - cpu0;
    log = server.access_log(logged + 1);
    const Received got = tally(log, logged);
    o.received = got.total();
    std::printf("  ours: KexLauncher --headless    %8.2f s  cpu %6.2f s  server cpu %6.2f s  received %10" PRId64
                " bytes in %zu requests\n",
                o.m.wall, o.m.cpu, o.server_cpu, o.received, got.requests);
    print_timeline(ours);
    if (round == 1 || o.m.wall < ours_best.m.wall) {
      ours_best = o;
      ours_received = got;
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
    std::printf("  peer: rsync -a                  %8.2f s  cpu %6.2f s  server cpu %6.2f s  received %10" PRId64
                " bytes, %" PRId64 " files transferred; a sync right after %.2f s\n",
                p.m.wall, p.m.cpu, p.server_cpu, p.received, stats.transferred, p.sync);
    std::fflush(stdout);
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

  // ---- summary
  const int64_t expected = clients.changedSharedBytes + platform.bytes;
  std::printf("%" PRId64 " files, %.1f MB: %" PRId64 " small shared files, one large of %.1f MB, Client.exe and %d program files\n",
              opt.files, mb(clients.oldBytes), clients.smallFiles, mb(clients.largeBytes), kProgramFiles);
  std::printf("changed: %" PRId64 " shared files, %.2f MB in the new release (the large one in %d places of %" PRId64
              " bytes), and Client.exe\n",
              clients.changedSharedFiles, mb(clients.changedSharedBytes), kLargeEdits, kLargeEditBytes);
  std::printf("changed files + platform package: %" PRId64 " bytes (%.2f MB); ours over %s\n", expected, mb(expected),
              opt.https ? "HTTPS" : "plain HTTP");
  if (opt.rounds > 1) std::printf("best of %" PRId64 " rounds by wall time\n", opt.rounds);
  std::printf("\n%-24s %9s %8s %13s %15s %9s\n", "", "wall s", "cpu s", "server cpu s", "received bytes", "peak MiB");
  std::printf("%-24s %9.2f %8.2f %13.2f %15" PRId64 " %9.1f\n", "ours (KexLauncher)", ours_best.m.wall,
              ours_best.m.cpu, ours_best.server_cpu, ours_best.received, ours_best.m.maxRssKiB / 1024.0);
  std::printf("%-24s %9.2f %8.2f %13.2f %15" PRId64 " %9.1f\n", "peer (rsync -a)", peer_best.m.wall, peer_best.m.cpu,
              peer_best.server_cpu, peer_best.received, peer_best.m.maxRssKiB / 1024.0);
  const double wall_ratio = ours_best.m.wall / peer_best.m.wall;
  const double bytes_ratio = static_cast<double>(ours_best.received) / static_cast<double>(expected);
  std::printf("wall ours/rsync  x%.2f  (target at most %.2f: %s)\n", wall_ratio, kWallTarget,
              wall_ratio <= kWallTarget ? "met" : "MISSED");
  std::printf("wall ours/(rsync + a sync right after)  x%.2f\n", ours_best.m.wall / (peer_best.m.wall + peer_best.sync));
  std::printf("cpu  ours/rsync  x%.2f  (with the servers' cpu: x%.2f)\n", ours_best.m.cpu / peer_best.m.cpu,
              (ours_best.m.cpu + ours_best.server_cpu) / (peer_best.m.cpu + peer_best.server_cpu));
  std::printf("received ours/(changed files + platform package)  x%.3f  (target at most %.2f: %s)\n", bytes_ratio,
              kBytesTarget, bytes_ratio <= kBytesTarget ? "met" : "MISSED");
  std::printf("received rsync/(changed files + platform package) x%.3f;  ours/rsync x%.2f\n",
              static_cast<double>(peer_best.received) / static_cast<double>(expected),
              static_cast<double>(ours_best.received) / static_cast<double>(peer_best.received));
  std::printf("  ours by kind: pointer %" PRId64 ", manifest %" PRId64 ", shared files %" PRId64 ", packages %" PRId64
              ", other %" PRId64 "; %zu requests, %zu not 200/206\n",
              ours_received.pointer, ours_received.manifest, ours_received.shared, ours_received.packages,
              ours_received.other, ours_received.requests, ours_received.failed);
  std::printf("  rsync: literal data %" PRId64 ", matched data %" PRId64 ", sent %" PRId64 "\n", peer_stats.literal,
              peer_stats.matched, peer_stats.sent);
  bool equal = true;
  for (const auto& [name, check] : {std::pair<const char*, const TreeCheck*>{"ours", &ours_check},
                                   std::pair<const char*, const TreeCheck*>{"rsync", &peer_check}}) {
    std::printf("tree %-5s: %zu files compared by name and size, %zu by SHA-256, %zu of the launcher's own skipped: %s\n",
                name, check->files, check->hashed, check->own, check->problems.empty() ? "equal" : "DIFFERENT");
    for (const std::string& p : check->problems) std::printf("  %s\n", p.c_str());
    equal = equal && check->problems.empty();
  }
  return equal ? 0 : 2;
}

}  // namespace
}  // namespace kex

int main(int argc, char** argv) {
  return kex::bench::run_main("patch_bench", [&] { return kex::run(argc, argv); });
}
