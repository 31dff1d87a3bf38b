#include "update/manifest_fetch.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/download_file.h"
#include "net/http.h"
#include "net/net_messages.h"
#include "net/rate_floor.h"
#include "update/shared_manifest.h"

namespace kex {
namespace {

constexpr std::string_view kPrefix = "simple-manifest-";
constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kPendingSuffix = ".json.pending";
constexpr size_t kUrlLimit = 1024;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The bytes of view have the announced digest.
bool view_holds_manifest(const FsFileView& view, const char* sha256) {
  char digest[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(view.data(), view.size(), digest);
  return std::strcmp(digest, sha256) == 0;
}

// The bytes of path have the announced digest.
bool holds_manifest(const std::string& path, const char* sha256) {
  char digest[SHA256_HEX_SIZE];
  return sha256_hex_of_file(path.c_str(), digest) && std::strcmp(digest, sha256) == 0;
}

}  // namespace

std::string manifest_cache_name(const ChannelPointer& channel) {
  return std::string(kPrefix) + channel.manifestSha256 + std::string(kSuffix);
}

void manifest_cache_remove_except(const std::string& cacheDir, const std::string& keep) {
  std::vector<FsDirEntry> entries;
  if (!fs_list_directory(cacheDir.c_str(), &entries)) return;
  for (const FsDirEntry& e : entries) {
    const std::string_view name = e.name;
    if (e.kind != FsKind::kFile || name.substr(0, kPrefix.size()) != kPrefix) continue;
    if (!ends_with(name, kSuffix) && !ends_with(name, kPendingSuffix)) continue;
    if (!keep.empty() && (name == keep || name == keep + ".pending")) continue;
    const std::string path = cacheDir + kNativeSeparator + e.name;
    fs_remove_file(path.c_str());
  }
}

const char* manifest_fetch(const UpdateSession* s, const std::string& cacheDir, FsFileView* body) {
  body->reset();
  const ChannelPointer& c = s->channel;
  const int64_t length = c.manifestBytes;
  if (length < 1) return kMsgManifestDownload;
  const std::string name = manifest_cache_name(c);
  const std::string path = cacheDir + kNativeSeparator + name;
  if (path.size() + sizeof(".pending") > PATH_MAX_BYTES) return kMsgDownloadCachePathTooLong;
  if (!fs_make_dirs(cacheDir.c_str())) return kMsgManifestDownload;
  manifest_cache_remove_except(cacheDir, name);

  // A copy an earlier run finished serves as long as it is what the pointer announces; the
  // bytes hashed are the bytes handed over.
  const bool cached = fs_view_file(path.c_str(), length, body) && static_cast<int64_t>(body->size()) == length &&
                      view_holds_manifest(*body, c.manifestSha256);
  if (cached) return nullptr;
  body->reset();
  fs_remove_file(path.c_str());
  bool complete = false;

  // The document travels compressed where a host offers that; its length and digest stay
  // those of the plain bytes. A compressed copy that turns out wrong (too long, too short,
  // another digest) or a host that compresses a range costs one more round, in plain bytes
  // from the first byte, before the fetch gives up.
  const std::string pending = path + ".pending";
  bool plain = false;
  for (;;) {
    bool gzip_used = false;
    bool restart = false;
    DownloadOptions options;
    for (int i = 0; !complete && !restart && i < s->baseUrlCount && i < MAX_BASE_URLS; ++i) {
      char url[kUrlLimit];
      const int n = std::snprintf(url, sizeof url, "%s/%s", s->baseUrls[i], c.manifestPath);
      if (n < 0 || static_cast<size_t>(n) >= sizeof url) continue;
      options = DownloadOptions();
      options.computeSha256 = 1;
      options.rateFloor = &RATE_FLOOR_DOCUMENT;
      options.headDeadline = HTTP_DOCUMENT_HEAD_DEADLINE;
      options.acceptGzip = plain ? 0 : 1;
      const int32_t r = download_to_file(url, path.c_str(), length, nullptr, nullptr, &s->cancelRequested, &options);
      if (options.decoded) gzip_used = true;
      if (!plain && (r == DL_ENCODED_BODY ||
                     (options.decoded && (r == DL_WRITE_FAILED || r == DL_SIZE_MISMATCH)))) {
        fs_remove_file(pending.c_str());
        restart = true;
        break;
      }
      switch (r) {
        case DL_OK:
          complete = true;
          break;
        case DL_STOPPED:
          return kMsgDownloadCancelled;
        case DL_BAD_CONTENT_RANGE:
        case 416:
        case DL_WRITE_FAILED:
        case DL_SIZE_MISMATCH:
        case DL_ENCODED_BODY:
          // The host serves a document of another length (or the disk refused it): what was
          // kept of it would only be resumed into something that fails again.
          fs_remove_file(pending.c_str());
          return kMsgManifestDownload;
        default:
          // A host whose answer announced a resource of another length serves another
          // document; one whose transfer broke off hands over to the next host, which
          // continues from what this one delivered.
          if (options.resourceLength >= 0 && options.resourceLength != length) {
            fs_remove_file(pending.c_str());
            return kMsgManifestDownload;
          }
          break;
      }
    }
    if (restart) {
      plain = true;
      continue;
    }
    if (!complete) return kMsgManifestDownload;

    // Hashed on arrival when the copy started from its first byte; a resumed one is read again.
    const bool good = options.sha256Out[0] != '\0' ? std::strcmp(options.sha256Out, c.manifestSha256) == 0
                                                   : holds_manifest(path, c.manifestSha256);
    if (good) break;
    fs_remove_file(path.c_str());
    if (plain || !gzip_used) return kMsgManifestDigest;
    plain = true;
    complete = false;
  }
  if (!fs_view_file(path.c_str(), length, body) || static_cast<int64_t>(body->size()) != length) {
    body->reset();
    return kMsgManifestDownload;
  }
  return nullptr;
}

}  // namespace kex
