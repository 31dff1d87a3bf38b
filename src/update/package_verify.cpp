// Verify and repair of a client installed from a package channel.
//
// The packages' central directories say, for every file of the release, its size and
// CRC-32 and where its record lies in the package. They sit at each package's end, so
// only the end of the last chunk or two is fetched, as byte ranges of the chunk files
// (whatever the download cache already holds is read from there instead). The CRC pass
// reads every installed file of the release on all cores, whatever its time says.
//
// A repair fetches only the records of the damaged entries (local header and data), again
// as byte ranges of the chunks that hold them, inflates them into the install's staging
// area with their CRC-32 checked, and switches them in through the install transaction.
// A server that refuses ranges gets whole chunks instead (still only those that hold
// damaged entries), verified by their published digests like any package download.
//
// The fetched ranges wait in a folder of the download cache between a verify that found
// damage and the repair that follows, so the repair asks the server for nothing twice;
// an intact verify and a finished repair remove the folder.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/error_buffer.h"
#include "fs/fs.h"
#include "fs/path_joiner.h"
#include "fs/path_rules.h"
#include "fs/scoped_generic.h"
#include "install/repair_install.h"
#include "net/download_scheduler.h"
#include "net/package_cache.h"
#include "update/install_verify.h"
#include "update/update_messages.h"
#include "install/zip_directory.h"

namespace kex {
namespace {

constexpr char kMsgNotPackageChannel[] = "频道不是按安装包发布的客户端";
constexpr char kMsgVerifyNotCurrent[] = "已安装的客户端不是频道的当前版本，请先更新";
constexpr char kMsgPackageDirectoryBadFormat[] = "无法读取安装包目录: %s";
constexpr char kMsgRepairListMismatch[] = "待修复文件不在频道的安装包中";
constexpr char kStageTextDirectories[] = "正在读取安装包目录";
constexpr char kStageTextVerifyFiles[] = "正在校验客户端文件…";
constexpr char kStageTextRepairDownload[] = "正在下载受损文件";
constexpr char kStageTextRepairSwitch[] = "正在替换受损文件…";
constexpr char kStageTextRepairDone[] = "修复完成，可以启动游戏";

// Where the fetched ranges wait, inside the download cache.
constexpr char kRangeFolder[] = "verify";
// Left in that folder when the server answered a range with something else, so that the
// repair after the verify asks for whole chunks at once, as the verify's estimate did.
constexpr char kNoRangesMark[] = "no-ranges";
// The first look at a package's end: the end record and the last directory records; the
// rest of the directory is fetched once the end record says where it starts.
constexpr uint64_t kFirstTailBytes = 16384;
// A large file is read in pieces of this size on several cores, the pieces' CRC-32s
// combined in order.
constexpr uint64_t kCrcPiece = 32ull << 20;
constexpr size_t kCrcBuffer = 1 << 20;

struct Package {
  std::string name;
  const PackageEntry* entry = nullptr;
  std::vector<uint64_t> chunk_start;  // offset of every chunk in the package, then its size
  PartedFile parts;                   // the chunk files in the cache
  bool zip_complete = false;          // the joined zip of an older run is in the cache
  ZipDirectoryPlace place;
  std::vector<ZipDirEntry> entries;
};

struct Context {
  UpdateSession* s = nullptr;
  std::string cache_dir;
  std::string range_dir;
  std::vector<Package> packages;
  ProgressSink sink;
  ErrorBuffer err;
  bool ranges_refused = false;  // the server answered a range with something else
};

// Bytes [from, to) of one package.
struct Want {
  size_t package = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  std::vector<ByteSpan> spans;  // filled by gather, in order
};

// "-<version>[-<revision>]-": the part of a range file's name that names its release.
std::string release_tag(const ChannelPointer& c) {
  std::string tag = std::string("-") + c.version;
  if (c.revision[0] != '\0') tag += std::string("-") + c.revision;
  return tag + "-";
}

std::string range_path(const Context& cx, const Package& p, uint64_t from, uint64_t length) {
  return cx.range_dir + kNativeSeparator + p.name + release_tag(cx.s->channel) + std::to_string(from) + "-" +
         std::to_string(length) + ".range";
}

// Ranges of other releases, left by a verify whose repair never came, are of no use.
void remove_other_releases_ranges(const Context& cx) {
  std::vector<FsDirEntry> names;
  if (!fs_list_directory(cx.range_dir.c_str(), &names)) return;
  const std::string tag = release_tag(cx.s->channel);
  for (const FsDirEntry& e : names) {
    if (e.kind != FsKind::kFile || e.name.find(tag) != std::string::npos || e.name == kNoRangesMark) continue;
    fs_remove_file((cx.range_dir + kNativeSeparator + e.name).c_str());
  }
}

// The chunk that holds package offset at.
size_t chunk_at(const Package& p, uint64_t at) {
  return static_cast<size_t>(std::upper_bound(p.chunk_start.begin(), p.chunk_start.end(), at) -
                             p.chunk_start.begin()) -
         1;
}

bool chunk_cached(const Package& p, size_t i) {
  return p.zip_complete || fs_size_equals(p.parts.parts[i].path.c_str(), p.entry->chunks[i].bytes);
}

// Fills every want's spans with files that hold its bytes: the cache's zip or chunk files
// where they are complete, ranges fetched earlier, else fetched now, as byte ranges of the
// chunk files or, where a range would be the whole chunk or the server refuses ranges, as
// whole chunks into the cache.
bool gather(Context& cx, std::vector<Want>* wants, const char* stage_text) {
  std::vector<DownloadRequest> requests;
  std::set<std::string> requested;
  auto whole_chunk = [&](const Package& p, size_t i) {
    const std::string& path = p.parts.parts[i].path;
    if (fs_size_equals(path.c_str(), p.entry->chunks[i].bytes) || !requested.insert(path).second) return;
    const PackageChunk& chunk = p.entry->chunks[i];
    DownloadRequest& d = requests.emplace_back();
    d.remotePath = chunk.file;
    d.localPath = path;
    d.size = chunk.bytes;
    std::memcpy(d.sha256, chunk.sha256, sizeof d.sha256);
    d.sha256[SHA256_HEX_SIZE - 1] = '\0';
    d.verify = d.sha256[0] != '\0' ? 1 : 0;
    d.packageChunk = 1;
  };
  for (Want& want : *wants) {
    const Package& p = cx.packages[want.package];
    want.spans.clear();
    if (p.zip_complete) {
      want.spans.push_back(ByteSpan{p.parts.path, want.from, want.to - want.from});
      continue;
    }
    for (uint64_t at = want.from; at < want.to;) {
      const size_t i = chunk_at(p, at);
      const uint64_t end = std::min(want.to, p.chunk_start[i + 1]);
      const uint64_t offset = at - p.chunk_start[i], length = end - at;
      const PackageChunk& chunk = p.entry->chunks[i];
      const std::string& chunk_file = p.parts.parts[i].path;
      const std::string ranged_file = range_path(cx, p, at, length);
      if (chunk_cached(p, i)) {
        want.spans.push_back(ByteSpan{chunk_file, offset, length});
      } else if (fs_size_equals(ranged_file.c_str(), static_cast<int64_t>(length))) {
        want.spans.push_back(ByteSpan{ranged_file, 0, length});
      } else if (cx.ranges_refused || static_cast<int64_t>(length) == chunk.bytes) {
        whole_chunk(p, i);
        want.spans.push_back(ByteSpan{chunk_file, offset, length});
      } else {
        want.spans.push_back(ByteSpan{ranged_file, 0, length});
        if (requested.insert(ranged_file).second) {
          DownloadRequest& d = requests.emplace_back();
          d.remotePath = chunk.file;
          d.localPath = ranged_file;
          d.size = static_cast<int64_t>(length);
          d.remoteOffset = static_cast<int64_t>(offset);
          d.rangeOptional = 1;
        }
      }
      at = end;
    }
  }
  if (requests.empty()) return true;
  if (!fs_make_dirs(cx.range_dir.c_str())) return cx.err.fail(kMsgCannotCreateCache);

  int64_t total = 0;
  for (const DownloadRequest& d : requests) total += d.size;
  if (!download_files(cx.s, requests.data(), static_cast<int32_t>(requests.size()), 0, total, 0,
                      static_cast<int32_t>(requests.size()), stage_text, cx.sink.callback, cx.sink.userData,
                      cx.err.data, cx.err.size)) {
    return false;
  }
  const bool refused = std::any_of(requests.begin(), requests.end(),
                                   [](const DownloadRequest& d) { return d.remoteOffset >= 0 && d.rangeFailed; });
  if (!refused) return true;
  // The ranges that came stay; what a refused one was for comes in whole chunks.
  cx.ranges_refused = true;
  const std::string mark = cx.range_dir + kNativeSeparator + kNoRangesMark;
  fs_write_file(mark.c_str(), "", 0);
  return gather(cx, wants, stage_text);
}

bool read_spans(const std::vector<ByteSpan>& spans, std::string* out) {
  out->clear();
  for (const ByteSpan& s : spans) {
    ScopedFile f(fs_open(s.path.c_str(), "rb"));
    if (!f || !fs_seek(f.get(), static_cast<int64_t>(s.offset))) return false;
    const size_t at = out->size();
    out->resize(at + static_cast<size_t>(s.length));
    if (std::fread(out->data() + at, 1, static_cast<size_t>(s.length), f.get()) != s.length) return false;
  }
  return true;
}

// The ranges fetched for a package whose directory makes no sense go, so that the next
// run fetches them afresh instead of failing on them again.
bool bad_directory(const Context& cx, const Package& p) {
  std::vector<FsDirEntry> names;
  const std::string prefix = p.name + release_tag(cx.s->channel);
  if (fs_list_directory(cx.range_dir.c_str(), &names)) {
    for (const FsDirEntry& e : names) {
      if (e.kind == FsKind::kFile && e.name.rfind(prefix, 0) == 0) {
        fs_remove_file((cx.range_dir + kNativeSeparator + e.name).c_str());
      }
    }
  }
  return cx.err.fail_format(kMsgPackageDirectoryBadFormat, p.name);
}

// The packages of the channel's release and their directories.
bool load_directories(Context& cx) {
  const ChannelPointer& c = cx.s->channel;
  auto add = [&](std::string name, const PackageEntry& entry) {
    Package& p = cx.packages.emplace_back();
    p.name = std::move(name);
    p.entry = &entry;
    const PackageRequest request{cx.cache_dir.c_str(), p.name.c_str(), c.version, c.revision, &entry};
    if (!package_parts(request, &p.parts, cx.err)) return false;
    uint64_t at = 0;
    for (const PackageChunk& chunk : entry.chunks) {
      p.chunk_start.push_back(at);
      at += static_cast<uint64_t>(chunk.bytes);
    }
    p.chunk_start.push_back(at);
    p.zip_complete = fs_size_equals(p.parts.path.c_str(), entry.bytes);
    return true;
  };
  for (int i = 0; i < c.sharedPackageCount && i < MAX_SHARED_PACKAGES; ++i) {
    std::string name;
    if (!package_name_for_slot(c.sharedPackages[i], &name)) return cx.err.fail(kMsgSharedIdTooLong);
    if (!add(std::move(name), c.sharedPackages[i].entry)) return false;
  }
  if (!add(PACKAGE_NAME_PLATFORM, c.platformPackage)) return false;
  const size_t n = cx.packages.size();
  std::vector<std::string> tails(n);
  std::vector<uint64_t> tail_from(n), need(n);
  std::vector<bool> done(n, false);
  for (size_t k = 0; k < n; ++k) tail_from[k] = static_cast<uint64_t>(cx.packages[k].entry->bytes);
  // At most: the first look, the whole end after a long comment, the 64-bit end record,
  // the rest of the directory, and the look that parses it.
  for (int round = 0; round < 6; ++round) {
    std::vector<Want> wants;
    for (size_t k = 0; k < n; ++k) {
      if (done[k]) continue;
      Package& p = cx.packages[k];
      const auto size = static_cast<uint64_t>(p.entry->bytes);
      if (round == 0) {
        need[k] = size - std::min(size, kFirstTailBytes);
      } else {
        uint64_t from = 0;
        const ZipEndResult r = zip_find_directory(tails[k], tail_from[k], size, &p.place, &from);
        if (r == ZipEndResult::kFound && p.place.offset >= tail_from[k]) {
          const std::string_view all(tails[k]);
          if (!zip_parse_directory(all.substr(static_cast<size_t>(p.place.offset - tail_from[k]),
                                              static_cast<size_t>(p.place.size)),
                                   p.place, &p.entries)) {
            return bad_directory(cx, p);
          }
          done[k] = true;
          tails[k].clear();
          tails[k].shrink_to_fit();
          continue;
        }
        if (r == ZipEndResult::kFound) {
          need[k] = p.place.offset;
        } else if (r == ZipEndResult::kNeedMore) {
          need[k] = from;
        } else if (tail_from[k] > 0 && size - tail_from[k] < kZipTailBytes) {
          // No end record in the first look: a long archive comment.
          need[k] = size - std::min(size, kZipTailBytes);
        } else {
          return bad_directory(cx, p);
        }
      }
      wants.push_back(Want{k, need[k], tail_from[k], {}});
    }
    if (wants.empty()) return true;
    if (!gather(cx, &wants, kStageTextDirectories)) return false;
    std::string bytes;
    for (const Want& w : wants) {
      if (!read_spans(w.spans, &bytes)) return bad_directory(cx, cx.packages[w.package]);
      tails[w.package].insert(0, bytes);
      tail_from[w.package] = w.from;
    }
  }
  for (size_t k = 0; k < n; ++k) {
    if (!done[k]) return bad_directory(cx, cx.packages[k]);
  }
  return true;
}

// What the release lists that a verify and a repair look at: plain files the package
// may write. A name the installs would refuse (a preserved player file among them) is
// neither checked nor touched.
bool listed(const ZipDirEntry& e) { return e.plain_file && path_is_replaceable(e.name.c_str()); }

bool prepare(UpdateSession* s, Context* cx, FsLock* lock) {
  const ChannelPointer& c = s->channel;
  if (!c.checkCompleted) return cx->err.fail(kMsgCheckFirst);
  if ((c.schema != 2 && c.schema != 3) || c.sharedPackageCount < 1) return cx->err.fail(kMsgNotPackageChannel);
  if (std::strcmp(s->installedVersion, c.version) != 0 || std::strcmp(s->installedRevision, c.revision) != 0) {
    return cx->err.fail(kMsgVerifyNotCurrent);
  }
  char cache_dir[PATH_MAX_BYTES], lock_path[PATH_MAX_BYTES];
  if (!path_join_under(s->gameRoot, ".launcher-cache", cache_dir, sizeof cache_dir) ||
      !path_join_under(s->gameRoot, ".launcher.lock", lock_path, sizeof lock_path)) {
    return cx->err.fail(kMsgUnsafeGameRoot);
  }
  *lock = fs_open_lock(lock_path);
  if (!*lock) return cx->err.fail(kMsgLauncherLockHeld);
  if (!fs_make_dirs(cache_dir)) return cx->err.fail(kMsgCannotCreateCache);
  cx->s = s;
  cx->cache_dir = cache_dir;
  cx->range_dir = cx->cache_dir + kNativeSeparator + kRangeFolder;
  cx->ranges_refused = fs_kind((cx->range_dir + kNativeSeparator + kNoRangesMark).c_str()) == FsKind::kFile;
  remove_other_releases_ranges(*cx);
  session_set_cancel(s, false);
  return true;
}

// One piece of one file for the CRC pass.
struct CrcUnit {
  size_t file;
  uint64_t offset;
  uint64_t length;
  uint32_t crc = 0;
  bool ok = false;
};

struct CheckedFile {
  size_t package;
  size_t entry;
  std::string path;
  uint64_t size = 0;
  bool damaged = false;
  size_t first_unit = 0;
  size_t unit_count = 0;
};

// Reads every unit's bytes and takes their CRC-32, on every core. False when cancelled.
bool crc_pass(Context& cx, const std::vector<CheckedFile>& files, std::vector<CrcUnit>* units, int64_t total) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> bytes_done{0};
  std::atomic<size_t> files_done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
  auto work = [&]() {
    std::vector<unsigned char> buf(kCrcBuffer);
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= units->size() || stop.load()) break;
      CrcUnit& u = (*units)[i];
      ScopedFile f(fs_open(files[u.file].path.c_str(), "rb"));
      uLong crc = crc32(0L, Z_NULL, 0);
      uint64_t left = u.length;
      if (f && fs_seek(f.get(), static_cast<int64_t>(u.offset))) {
        while (left > 0) {
          const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
          const size_t got = std::fread(buf.data(), 1, want, f.get());
          crc = crc32_z(crc, buf.data(), got);
          bytes_done.fetch_add(static_cast<int64_t>(got));
          left -= got;
          if (got != want) break;
          if (session_cancel_requested(cx.s)) {
            stop.store(true);
            break;
          }
        }
      }
      u.crc = static_cast<uint32_t>(crc);
      u.ok = left == 0 && f;
      if (u.offset + u.length == files[u.file].size) files_done.fetch_add(1);
    }
    std::lock_guard<std::mutex> hold(mutex);
    --running;
    ended.notify_all();
  };
  const auto files_read = static_cast<int32_t>(
      std::count_if(files.begin(), files.end(), [](const CheckedFile& f) { return f.unit_count > 0; }));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t count = std::min<size_t>(cores, std::max<size_t>(1, units->size()));
  std::vector<std::thread> threads;
  running = count;
  try {
    for (size_t t = 0; t < count; ++t) threads.emplace_back(work);
  } catch (...) {
    stop.store(true);
    {
      std::lock_guard<std::mutex> hold(mutex);
      running -= count - threads.size();
    }
    for (std::thread& t : threads) t.join();
    throw std::bad_alloc();
  }
  {
    std::unique_lock<std::mutex> hold(mutex);
    while (running > 0) {
      ended.wait_for(hold, std::chrono::milliseconds(100));
      const int64_t done = bytes_done.load();
      const double percent = total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0;
      cx.sink.report(kStagePreparing, done, total, 0.0, percent, static_cast<int32_t>(files_done.load()), files_read,
                     kStageTextVerifyFiles);
    }
  }
  for (std::thread& t : threads) t.join();
  if (stop.load()) return cx.err.fail(kMsgIndexCancelled);
  return true;
}

// What fetching the record [from, to) of package p costs: nothing for what the cache
// holds, the range itself, or every whole chunk it touches (once in *whole_chunks).
int64_t record_cost(const Context& cx, size_t package, uint64_t from, uint64_t to,
                    std::set<std::pair<size_t, size_t>>* whole_chunks, int64_t* total) {
  const Package& p = cx.packages[package];
  int64_t cost = 0;
  if (p.zip_complete) return 0;
  for (uint64_t at = from; at < to;) {
    const size_t i = chunk_at(p, at);
    const uint64_t end = std::min(to, p.chunk_start[i + 1]);
    const auto length = static_cast<int64_t>(end - at);
    const int64_t chunk_bytes = p.entry->chunks[i].bytes;
    if (!chunk_cached(p, i) && !fs_size_equals(range_path(cx, p, at, end - at).c_str(), length)) {
      if (cx.ranges_refused || length == chunk_bytes) {
        cost += chunk_bytes;
        if (whole_chunks->insert({package, i}).second) *total += chunk_bytes;
      } else {
        cost += length;
        *total += length;
      }
    }
    at = end;
  }
  return cost;
}

bool run_verify(Context& cx, VerifyReport* report) {
  if (!load_directories(cx)) return false;

  std::vector<CheckedFile> files;
  std::vector<CrcUnit> units;
  int64_t total = 0;
  PathJoiner joiner(cx.s->gameRoot);
  for (size_t k = 0; k < cx.packages.size(); ++k) {
    const Package& p = cx.packages[k];
    for (size_t e = 0; e < p.entries.size(); ++e) {
      const ZipDirEntry& entry = p.entries[e];
      if (!listed(entry)) continue;
      CheckedFile& f = files.emplace_back(CheckedFile{k, e, {}, entry.size, false, units.size(), 0});
      int64_t size = -1, mtime = 0;
      // A name that does not join (a link on its way) is no file of the release.
      if (!joiner.join(entry.name, &f.path) || !fs_file_info(f.path.c_str(), &size, &mtime) ||
          size != static_cast<int64_t>(entry.size) || fs_kind(f.path.c_str()) != FsKind::kFile) {
        f.damaged = true;
        continue;
      }
      uint64_t at = 0;
      do {
        const uint64_t length = std::min(kCrcPiece, entry.size - at);
        units.push_back(CrcUnit{files.size() - 1, at, length});
        at += length;
      } while (at < entry.size);
      f.unit_count = units.size() - f.first_unit;
      total += size;
    }
  }
  if (!crc_pass(cx, files, &units, total)) return false;

  std::set<std::pair<size_t, size_t>> whole_chunks;
  report->damaged.clear();
  report->fetchBytes = 0;
  for (CheckedFile& f : files) {
    const ZipDirEntry& entry = cx.packages[f.package].entries[f.entry];
    if (!f.damaged) {
      uLong crc = 0;
      bool read = true;
      for (size_t u = f.first_unit; u < f.first_unit + f.unit_count; ++u) {
        read = read && units[u].ok;
        crc = u == f.first_unit ? units[u].crc
                                : crc32_combine(crc, units[u].crc, static_cast<z_off_t>(units[u].length));
      }
      f.damaged = !read || static_cast<uint32_t>(crc) != entry.crc;
    }
    if (!f.damaged) continue;
    const int64_t cost =
        record_cost(cx, f.package, entry.local_offset, entry.record_end, &whole_chunks, &report->fetchBytes);
    report->damaged.push_back(DamagedFile{entry.name, cost});
  }
  // An intact client needs none of the fetched ranges again.
  if (report->damaged.empty()) fs_remove_tree(cx.range_dir.c_str());
  return true;
}

bool run_repair(Context& cx, const VerifyReport& report) {
  if (report.damaged.empty()) return true;
  if (!load_directories(cx)) return false;
  std::unordered_map<std::string, std::pair<size_t, size_t>> by_name;
  for (size_t k = 0; k < cx.packages.size(); ++k) {
    for (size_t e = 0; e < cx.packages[k].entries.size(); ++e) {
      if (listed(cx.packages[k].entries[e])) by_name.emplace(cx.packages[k].entries[e].name, std::make_pair(k, e));
    }
  }
  std::vector<Want> wants;
  std::vector<const ZipDirEntry*> entries;
  std::set<std::string> seen;
  for (const DamagedFile& d : report.damaged) {
    const auto found = by_name.find(d.path);
    if (found == by_name.end()) return cx.err.fail(kMsgRepairListMismatch);
    if (!seen.insert(d.path).second) continue;
    const ZipDirEntry& e = cx.packages[found->second.first].entries[found->second.second];
    wants.push_back(Want{found->second.first, e.local_offset, e.record_end, {}});
    entries.push_back(&e);
  }
  if (!gather(cx, &wants, kStageTextRepairDownload)) return false;
  if (session_cancel_requested(cx.s)) return cx.err.fail(kMsgUpdateCancelled);

  RepairInstallRequest request;
  request.game_root = cx.s->gameRoot;
  request.version = cx.s->channel.version;
  request.revision = cx.s->channel.revision;
  request.progress = install_progress_adapter;
  request.progress_context = &cx.sink;
  request.files.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) request.files.push_back(RepairedFile{*entries[i], wants[i].spans});
  const int32_t total = static_cast<int32_t>(entries.size());
  cx.sink.report(kStageSwitching, total, total, 0.0, 100.0, 0, 0, kStageTextRepairSwitch);
  const RepairOutcome outcome = install_repaired_files(request, cx.err);
  if (outcome == RepairOutcome::kBadRecord) {
    // A fetched range that does not inflate to the directory's CRC-32 is fetched afresh
    // by the next run.
    for (const Want& w : wants) {
      for (const ByteSpan& span : w.spans) {
        if (span.path.rfind(cx.range_dir, 0) == 0) fs_remove_file(span.path.c_str());
      }
    }
  }
  if (outcome != RepairOutcome::kDone) return false;
  fs_remove_tree(cx.range_dir.c_str());
  cx.sink.report(kStageFinished, 0, 0, 0.0, 100.0, 0, 0, kStageTextRepairDone);
  return true;
}

}  // namespace

bool package_channel_verify(UpdateSession* s, VerifyReport* report, ProgressCallback progress, void* user,
                            char* err, size_t err_size) {
  Context cx;
  cx.err = ErrorBuffer{err, err_size};
  cx.sink = ProgressSink{progress, user};
  cx.err.clear();
  try {
    FsLock lock;
    return prepare(s, &cx, &lock) && run_verify(cx, report);
  } catch (const std::bad_alloc&) {
    return cx.err.fail(kMsgUpdateOutOfMemory);
  }
}

bool package_channel_repair(UpdateSession* s, const VerifyReport& report, ProgressCallback progress, void* user,
                            char* err, size_t err_size) {
  Context cx;
  cx.err = ErrorBuffer{err, err_size};
  cx.sink = ProgressSink{progress, user};
  cx.err.clear();
  try {
    FsLock lock;
    return prepare(s, &cx, &lock) && run_repair(cx, report);
  } catch (const std::bad_alloc&) {
    return cx.err.fail(kMsgUpdateOutOfMemory);
  }
}

}  // namespace kex
