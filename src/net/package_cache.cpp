/*
 * Fetches a package's chunk files into a cache directory, joins them into the package zip, and
 * prunes cache files that no current package needs. package_download maps each chunk to a cache
 * path and skips chunks already on disk at full size or repeated within the package. It hands the
 * rest to download_files and returns the zip path with its ordered parts. package_assemble then
 * concatenates those chunks into a ".pending" file and moves it onto the zip only if the total
 * length matches. The public entry points turn std::bad_alloc into an error text, and the
 * clean-ups list the directory and delete files by name prefix and suffix.
 */
#include "net/package_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/scoped_generic.h"
#include "fs/utf8.h"
#include "net/download_scheduler.h"
#include "net/net_messages.h"

namespace kex {
namespace {

// Copy block for joining, 256 KiB: a chunk larger than this is copied in several reads through one
// reused buffer.
constexpr size_t kJoinBlock = 262144;
constexpr size_t kPrefixBytes = 128;      // "simple-<name>-" must be shorter than this
constexpr size_t kListedNameBytes = 1024;  // longer names found in the cache are skipped
constexpr size_t kSlotPrefixBytes = 64;
constexpr std::string_view kSharedPrefix = "simple-shared-";

// Null and empty both count as no text, so an empty revision selects the shorter file names.
bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Formats into *out; false when the result would not be shorter than limit.
template <typename... Args>
bool format_path(std::string* out, size_t limit, const char* format, Args... args) {
  // Every result must fit this buffer as well as limit, so the smaller of the two bounds the path.
  char buf[PACKAGE_ZIP_PATH_BYTES];
  // snprintf returns the length the whole text needs, so a truncated result fails the check below
  // rather than yielding a cut path.
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  if (n < 0 || static_cast<size_t>(n) >= limit || static_cast<size_t>(n) >= sizeof buf) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// "shared" and "shared-x" get the shared text, "launcher-x" the launcher text, and anything else,
// including a bare "launcher", the platform text.
const char* stage_text_for(const char* name) {
  const std::string_view n = name;
  if (n == "shared" || starts_with(n, "shared-")) return kStageTextShared;
  if (starts_with(n, "launcher-")) return kStageTextLauncher;
  return kStageTextPlatform;
}

// Names of the cache directory's entries that a clean-up may look at: valid UTF-8 within
// the length the launcher handles, with the kinds the caller accepts.
template <typename Accept>
std::vector<std::string> cache_names(const char* cacheDir, Accept accept) {
  std::vector<std::string> names;
  std::vector<FsDirEntry> entries;
  // A null directory or a failed listing yields no names, so every clean-up then removes nothing.
  if (cacheDir == nullptr || !fs_list_directory(cacheDir, &entries)) return names;
  for (FsDirEntry& e : entries) {
    if (!accept(e.kind) || e.name.size() >= kListedNameBytes || !utf8_is_valid(e.name.c_str())) continue;
    names.push_back(std::move(e.name));
  }
  return names;
}

// A name whose full path would be too long is left in place without notice.
void remove_cache_file(const char* cacheDir, const std::string& name) {
  std::string path;
  if (format_path(&path, PACKAGE_ZIP_PATH_BYTES, "%s%c%s", cacheDir, kNativeSeparator, name.c_str())) {
    fs_remove_file(path.c_str());
  }
}

// Digests name cache files in lower case: a channel may write a digest in either case, and
// the two spellings of one digest must be one file on every file system.
std::string lower_digest(const char* digest) {
  std::string out(digest);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Chunk clean-up accepts every kind but directories and missing entries, while zip clean-ups use
// plain_file and touch regular files only.
bool not_directory(FsKind k) { return k != FsKind::kDirectory && k != FsKind::kMissing; }
bool plain_file(FsKind k) { return k == FsKind::kFile; }

bool run_package_download(UpdateSession* session, const PackageRequest& r, const PackageProgress& progress,
                          PartedFile* out, const ErrorBuffer& err) {
  const PackageEntry& entry = *r.entry;
  std::string zip;
  if (!package_zip_path(&zip, r.cacheDir, r.name, r.version, r.revision)) return err.fail(kMsgPackagePathTooLong);
  // A zip already at the entry's exact size becomes the package's only part, so no chunk is
  // fetched and a later removal of parts deletes that zip.
  if (fs_size_equals(zip.c_str(), entry.bytes)) {
    // Joined by an older launcher; it serves as it is.
    out->parts.push_back(FilePart{zip, entry.bytes});
    out->path = std::move(zip);
    return true;
  }
  // A zip of any other size is discarded before the chunks are fetched.
  fs_remove_file(zip.c_str());

  PartedFile package;
  // package_parts yields one part per chunk in order, so package.parts[i] belongs to
  // entry.chunks[i].
  if (!package_parts(r, &package, err)) return false;
  std::vector<DownloadRequest> requests;
  requests.reserve(entry.chunks.size());
  // A package may repeat a chunk under another file name: one cache file under its digest
  // serves every place it has in the zip, and it is fetched once. Two requests for one
  // file would have two workers write one ".pending".
  std::unordered_set<std::string> requested;
  int64_t cached_bytes = 0;
  int32_t cached_chunks = 0;
  for (size_t i = 0; i < entry.chunks.size(); ++i) {
    const PackageChunk& chunk = entry.chunks[i];
    std::string path = package.parts[i].path;
    // With chunks A, B, A and nothing cached, A and B are requested and the third entry adds A's
    // bytes to the cached totals.
    if (fs_size_equals(path.c_str(), chunk.bytes) || !requested.insert(path).second) {
      // A repeat counts as done from the start: its bytes arrive with the first one.
      cached_bytes += chunk.bytes;
      ++cached_chunks;
      continue;
    }
    DownloadRequest& d = requests.emplace_back();
    d.remotePath = chunk.file;
    d.localPath = std::move(path);
    d.size = chunk.bytes;
    // Packages carry program code: a chunk whose digest the channel publishes is checked
    // as it arrives, not only by the zip's checksums at install time.
    std::memcpy(d.sha256, chunk.sha256, sizeof d.sha256);
    // The fixed-size field is copied whole, and the forced terminator keeps a digest that fills it
    // from running past its end; an empty digest leaves verify off.
    d.sha256[SHA256_HEX_SIZE - 1] = '\0';
    d.verify = d.sha256[0] != '\0' ? 1 : 0;
    d.packageChunk = 1;
  }

  const char* text = stage_text_for(r.name);
  const int32_t chunk_total = static_cast<int32_t>(entry.chunks.size());
  const ProgressSink& sink = progress.sink;
  // Progress starts at the bytes before this package plus those already cached, and at
  // cached_chunks of chunk_total, so the bar resumes where the cache leaves off.
  if (!download_files(session, requests.data(), static_cast<int32_t>(requests.size()),
                      progress.bytesBefore + cached_bytes, progress.bytesTotal, cached_chunks, chunk_total, text,
                      sink.callback, sink.userData, err.data, err.size)) {
    return false;
  }

  // With 100 bytes before, a 50-byte entry and a total of 300, done is 150 and the report says 50
  // percent; a total of 0 reports 100.
  const int64_t done = progress.bytesBefore + entry.bytes;
  const int64_t total = progress.bytesTotal;
  const double percent = total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0;
  sink.report(kStageAssembling, done, total, 0.0, percent, 0, 0, text);

  *out = std::move(package);
  return true;
}

// Reads chunk paths built the same way package_parts builds them, so it expects every chunk of the
// entry on disk at full size.
bool run_package_assemble(const PackageRequest& r, const std::string& zipPath, const ErrorBuffer& err) {
  const PackageEntry& entry = *r.entry;
  std::string pending;
  if (!format_path(&pending, PACKAGE_ZIP_PATH_BYTES, "%s.pending", zipPath.c_str())) {
    return err.fail(kMsgPackagePathTooLong);
  }
  fs_remove_file(pending.c_str());  // a new file, never written through a link
  // "x" makes the open fail if the name exists again after the removal instead of writing into
  // that file.
  ScopedFile out(fs_open(pending.c_str(), "wbx"));
  if (!out) return err.fail(kMsgPackageCreateFailed);
  // Closing before removing ensures no partial ".pending" survives any failure below.
  auto give_up = [&](const char* message) {
    out.reset();
    fs_remove_file(pending.c_str());
    return err.fail(message);
  };

  std::vector<char> block(kJoinBlock);
  for (size_t i = 0; i < entry.chunks.size(); ++i) {
    const PackageChunk& chunk = entry.chunks[i];
    std::string path;
    if (!package_chunk_path(&path, r.cacheDir, r.name, r.version, r.revision, chunk, static_cast<uint32_t>(i))) {
      return give_up(kMsgDownloadCachePathTooLong);
    }
    if (!fs_size_equals(path.c_str(), chunk.bytes)) return give_up(kMsgChunkSizeWrong);
    ScopedFile in(fs_open(path.c_str(), "rb"));
    if (!in) return give_up(kMsgChunkReadFailed);
    int64_t copied = 0;
    // A short read ends the loop both at end of file and on an error; ferror below tells the two
    // apart.
    for (;;) {
      const size_t got = std::fread(block.data(), 1, block.size(), in.get());
      if (got > 0) {
        if (std::fwrite(block.data(), 1, got, out.get()) != got) return give_up(kMsgPackageJoinFailed);
        copied += static_cast<int64_t>(got);
      }
      if (got < block.size()) break;
    }
    // A chunk that changed length after the size check is as bad as a read error.
    if (std::ferror(in.get()) || copied != chunk.bytes) return give_up(kMsgPackageJoinFailed);
  }

  // Released so give_up's reset cannot close the file a second time; flush and close are both
  // checked because a write error may surface only there.
  std::FILE* f = out.release();
  const bool flushed = std::fflush(f) == 0;
  if (std::fclose(f) != 0 || !flushed) return give_up(kMsgPackageWriteFailed);
  // A wrong length or a failed replace both report the size error and delete the pending file,
  // leaving any earlier zip untouched.
  if (!fs_size_equals(pending.c_str(), entry.bytes) || !fs_replace_file(pending.c_str(), zipPath.c_str())) {
    return give_up(kMsgPackageSizeWrong);
  }
  return true;
}

}  // namespace

// An empty id or "shared" gives "shared"; id "fonts" gives "shared-fonts", which must fit
// PACKAGE_NAME_BYTES.
bool package_name_for_slot(const SharedPackageSlot& slot, std::string* out) {
  if (slot.id[0] == '\0' || std::strcmp(slot.id, "shared") == 0) {
    out->assign("shared");
    return true;
  }
  return format_path(out, PACKAGE_NAME_BYTES, "shared-%s", slot.id);
}

// With cacheDir "/c", name "shared", version "1.2" and revision "r3" on a system whose separator
// is '/', the path is "/c/simple-shared-1.2-r3.zip", or "/c/simple-shared-1.2.zip" without a
// revision.
bool package_zip_path(std::string* out, const char* cacheDir, const char* name, const char* version,
                      const char* revision) {
  if (has_text(revision)) {
    return format_path(out, PACKAGE_ZIP_PATH_BYTES, "%s%csimple-%s-%s-%s.zip", cacheDir, kNativeSeparator, name,
                       version, revision);
  }
  return format_path(out, PACKAGE_ZIP_PATH_BYTES, "%s%csimple-%s-%s.zip", cacheDir, kNativeSeparator, name,
                     version);
}

bool package_chunk_path(std::string* out, const char* cacheDir, const char* name, const char* version,
                        const char* revision, const PackageChunk& chunk, uint32_t index) {
  // Digest-named chunks ignore version and revision, so a chunk whose digest is unchanged is
  // reused by the next version.
  if (chunk.sha256[0] != '\0') {
    return format_path(out, PATH_MAX_BYTES, "%s%csimple-%s-%s.part", cacheDir, kNativeSeparator, name,
                       lower_digest(chunk.sha256).c_str());
  }
  // Without a digest the chunk's position names it, padded to four digits: index 7 gives
  // "-0007.part".
  const int i = static_cast<int>(index);
  if (has_text(revision)) {
    return format_path(out, PATH_MAX_BYTES, "%s%csimple-%s-%s-%s-%04d.part", cacheDir, kNativeSeparator, name,
                       version, revision, i);
  }
  return format_path(out, PATH_MAX_BYTES, "%s%csimple-%s-%s-%04d.part", cacheDir, kNativeSeparator, name, version,
                     i);
}

bool package_parts(const PackageRequest& r, PartedFile* out, const ErrorBuffer& err) {
  *out = PartedFile();
  if (!package_zip_path(&out->path, r.cacheDir, r.name, r.version, r.revision)) return err.fail(kMsgPackagePathTooLong);
  out->parts.reserve(r.entry->chunks.size());
  for (size_t i = 0; i < r.entry->chunks.size(); ++i) {
    const PackageChunk& chunk = r.entry->chunks[i];
    std::string path;
    if (!package_chunk_path(&path, r.cacheDir, r.name, r.version, r.revision, chunk, static_cast<uint32_t>(i))) {
      *out = PartedFile();
      return err.fail(kMsgDownloadCachePathTooLong);
    }
    out->parts.push_back(FilePart{std::move(path), chunk.bytes});
  }
  return true;
}

// err and out are cleared first, and out is empty again after any failure, whether reported or
// from an allocation.
bool package_download(UpdateSession* session, const PackageRequest& request, const PackageProgress& progress,
                      PartedFile* out, const ErrorBuffer& err) {
  err.clear();
  *out = PartedFile();
  try {
    if (run_package_download(session, request, progress, out, err)) return true;
  } catch (const std::bad_alloc&) {
    err.fail(kMsgNetOutOfMemory);
  }
  *out = PartedFile();
  return false;
}

bool package_assemble(const PackageRequest& request, const std::string& zipPath, const ErrorBuffer& err) {
  try {
    return run_package_assemble(request, zipPath, err);
  } catch (const std::bad_alloc&) {
    return err.fail(kMsgNetOutOfMemory);
  }
}

// Removes only the listed parts; when the zip was found whole, its single part is the zip itself.
void cache_remove_package_files(const PartedFile& package) {
  for (const FilePart& part : package.parts) fs_remove_file(part.path.c_str());
}

// Keeps a "simple-<name>-<key>.part…" file only when key equals the lower-cased digest of a chunk
// of the entry, so index-named chunks and digests that left the entry are removed; files without
// ".part" are not touched.
void cache_remove_stale_chunks(const char* cacheDir, const char* name, const PackageEntry& entry) {
  try {
    std::string prefix;
    if (!format_path(&prefix, kPrefixBytes, "simple-%s-", name)) return;
    for (const std::string& file : cache_names(cacheDir, not_directory)) {
      if (!starts_with(file, prefix)) continue;
      const std::string_view rest = std::string_view(file).substr(prefix.size());
      // The first ".part" ends the key, so "x.part" and "x.part.pending" share the key "x".
      const size_t part = rest.find(".part");
      if (part == std::string_view::npos) continue;
      const std::string_view key = rest.substr(0, part);
      bool current = false;
      for (const PackageChunk& chunk : entry.chunks) {
        if (chunk.sha256[0] != '\0' && key == lower_digest(chunk.sha256)) {
          current = true;
          break;
        }
      }
      if (!current) remove_cache_file(cacheDir, file);
    }
  } catch (const std::bad_alloc&) {
    // A clean-up that cannot run leaves the cache as it is.
  }
}

// Removes both finished zips and ".zip.pending" leftovers of every version and revision of the
// named package.
void cache_remove_package_zips(const char* cacheDir, const char* name) {
  try {
    std::string prefix;
    if (!format_path(&prefix, kPrefixBytes, "simple-%s-", name)) return;
    for (const std::string& file : cache_names(cacheDir, plain_file)) {
      if (!starts_with(file, prefix)) continue;
      if (ends_with(file, ".zip") || (file.size() > 11 && ends_with(file, ".zip.pending"))) {
        remove_cache_file(cacheDir, file);
      }
    }
  } catch (const std::bad_alloc&) {
  }
}

// keep holds bare file names, compared whole against each listed entry, not paths.
void cache_remove_zips_except(const char* cacheDir, const std::vector<std::string>& keep) {
  try {
    for (const std::string& file : cache_names(cacheDir, plain_file)) {
      if (!starts_with(file, "simple-")) continue;
      if (!ends_with(file, ".zip") && !ends_with(file, ".zip.pending")) continue;
      if (std::find(keep.begin(), keep.end(), file) == keep.end()) remove_cache_file(cacheDir, file);
    }
  } catch (const std::bad_alloc&) {
  }
}

// Only schemas 3 and 4 are handled; schema 4 keeps no slot, so every shared chunk and zip is
// removed, while schema 3 keeps up to MAX_SHARED_PACKAGES listed slots.
void cache_remove_unlisted_shared(const char* cacheDir, const ChannelPointer& channel) {
  if (channel.schema != 3 && channel.schema != 4) return;
  try {
    std::vector<std::string> keep;
    const int slots = channel.schema == 3 ? std::min(channel.sharedPackageCount, MAX_SHARED_PACKAGES) : 0;
    for (int i = 0; i < slots; ++i) {
      std::string prefix;
      // A slot whose prefix does not fit kSlotPrefixBytes is not kept, so its files are removed
      // like those of unlisted slots.
      if (format_path(&prefix, kSlotPrefixBytes, "simple-shared-%s-", channel.sharedPackages[i].id)) {
        keep.push_back(std::move(prefix));
      }
    }
    for (const std::string& file : cache_names(cacheDir, plain_file)) {
      if (!starts_with(file, kSharedPrefix)) continue;
      // Only chunk and zip files, finished or pending, are candidates; other names under the
      // shared prefix stay.
      if (!ends_with(file, ".part") && !ends_with(file, ".part.pending") && !ends_with(file, ".zip") &&
          !ends_with(file, ".zip.pending")) {
        continue;
      }
      bool listed = false;
      for (const std::string& prefix : keep) {
        if (starts_with(file, prefix)) {
          listed = true;
          break;
        }
      }
      if (!listed) remove_cache_file(cacheDir, file);
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace kex
