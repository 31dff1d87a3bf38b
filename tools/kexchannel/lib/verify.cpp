/*
 * Walks a channel tree as a launcher would and gathers one problem line per fault instead of
 * stopping at the first. verify_channel reads the pointer, applies the pointer checks and the
 * launcher's verdict, then passes each package it names and, when there is one, the shared-files
 * manifest to a Checker. Checker caches each file's size and SHA-256 in seen, so a chunk named by
 * several packages is hashed and counted once. Its file method compares those facts with the
 * published ones, and manifest adds chunk, joined-digest, piece-index and compressed-copy checks
 * for each entry. Nothing in the tree is written.
 */
#include "kexchannel/lib/verify.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "fs/sha256.h"
#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/gzip_copy.h"
#include "json/json_doc.h"
#include "kexchannel/lib/piece_refs.h"
#include "kexchannel/lib/pointer_check.h"
#include "update/piece_index.h"
#include "update/shared_manifest.h"

namespace kex::publisher {
namespace {

// Limit for reading the pointer, the manifest and a compressed copy into memory.
constexpr int64_t kPointerReadLimit = 64 * 1024 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Case-insensitive hex compare: only A to F are folded, and the strings match only if they also
// end together. "ABc1" against "abc1" is true; "abc" against "abc1" is false.
bool iequal_hex(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'F') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = (*b >= 'A' && *b <= 'F') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

struct Checker {
  const std::string& dir;
  VerifyResult* result;
  // Keyed by channel-relative path; the value is size and lowercase digest, with size -1 when the
  // file is missing or could not be hashed.
  std::map<std::string, std::pair<int64_t, std::string>> seen;  // path -> size, digest (-1: missing)

  // Size and digest of a channel file, read once however often it is named.
  const std::pair<int64_t, std::string>& examine(const std::string& rel) {
    auto it = seen.find(rel);
    if (it != seen.end()) return it->second;
    std::string path = channel_file(dir, rel);
    // A file that exists but cannot be hashed is recorded as missing; the counters grow only for
    // files hashed, once per path.
    std::pair<int64_t, std::string> facts{fs_file_size(path.c_str()), ""};
    char digest[SHA256_HEX_SIZE];
    if (facts.first >= 0 && sha256_hex_of_file(path.c_str(), digest)) {
      facts.second = digest;
      ++result->filesChecked;
      result->bytesChecked += facts.first;
    } else {
      facts.first = -1;
    }
    // Returning a reference into the map is sound because inserting into a std::map never moves
    // existing elements.
    return seen.emplace(rel, facts).first->second;
  }

  void file(const std::string& rel, int64_t bytes, const char* digest, const std::string& named_by) {
    const auto& [size, have] = examine(rel);
    if (size < 0) {
      result->problems.push_back(rel + ": missing (" + named_by + ")");
    } else if (size != bytes) {
      result->problems.push_back(rel + ": " + std::to_string(size) + " bytes, published as " + std::to_string(bytes) +
                                 " (" + named_by + ")");
    } else if (digest && *digest && !iequal_hex(have.c_str(), digest)) {
      result->problems.push_back(rel + ": SHA-256 " + have + " differs from the published " + digest + " (" + named_by + ")");
    }
  }

  void package(const PackageEntry& e, const std::string& name) {
    for (size_t i = 0; i < e.chunks.size(); ++i) {
      const PackageChunk& c = e.chunks[i];
      file(c.file, c.bytes, c.sha256, "chunk " + std::to_string(i) + " of " + name);
    }
  }

  // A chunked file must also come out whole with its own digest when its chunks are joined.
  void joined(const SharedFileEntry& e) {
    // Streams the chunks in order through one SHA-256 context, 1 MiB at a time, so a large asset
    // is never held whole in memory.
    Sha256Context ctx;
    sha256_init(&ctx);
    std::vector<char> buf(1 << 20);
    for (const PackageChunk& c : e.chunks) {
      std::unique_ptr<std::FILE, FileCloser> in(fs_open(channel_file(dir, c.file).c_str(), "rb"));
      if (!in) return;  // already reported as missing
      size_t got;
      while ((got = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) sha256_update(&ctx, buf.data(), got);
    }
    char digest[SHA256_HEX_SIZE];
    sha256_final_hex(&ctx, digest);
    if (std::strcmp(digest, e.sha256) != 0) {
      result->problems.push_back(e.path + ": its chunks joined have SHA-256 " + std::string(digest) + ", published as " +
                                 e.sha256);
    }
  }

  // A piece index must be there as published and describe the entry's assets exactly:
  // a launcher fetches pieces as byte ranges of them.
  void piece_index(const SharedFileEntry& e, const PieceRef& ref) {
    if (!ref.present) return;
    const std::string named_by = "piece index of " + e.path;
    if (!ref.wellFormed) {
      result->problems.push_back(e.path + ": its \"pieces\" member is not a file under simple/assets/ ending .pieces "
                                 "with a digest and a byte count");
      return;
    }
    // The problem count serves as a marker: the index is decoded only if its own size and digest
    // added no problem.
    size_t before = result->problems.size();
    file(ref.file, ref.bytes, ref.sha256.c_str(), named_by);
    if (result->problems.size() != before) return;
    std::string bytes;
    // The read limit is the published byte count, which the size check above has just confirmed.
    if (!fs_read_file(channel_file(dir, ref.file).c_str(), ref.bytes, &bytes)) {
      result->problems.push_back(ref.file + ": cannot be read (" + named_by + ")");
      return;
    }
    std::vector<int64_t> assets;
    // The decoder checks the index against these asset sizes: one per chunk, or the whole file
    // size when the entry is not chunked.
    for (const PackageChunk& c : e.chunks) assets.push_back(c.bytes);
    if (assets.empty()) assets.push_back(e.size);
    PieceIndex index;
    std::string err;
    if (!piece_index_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), e.size, &assets, &index, &err)) {
      result->problems.push_back(ref.file + ": " + err + " (" + named_by + ")");
    }
  }

  // The launcher's message names no entry; the publisher needs to know which paths it
  // refused.
  void refused_paths(const std::string& text) {
    // The manifest is parsed again only to list entry paths, because the parse error itself names
    // none.
    JsonPtr doc = json_parse(text.data(), text.size());
    const cJSON* files = json_member(doc.get(), "files");
    if (!cJSON_IsArray(files)) return;
    for (const cJSON* f = files->child; f; f = f->next) {
      const char* path = json_string(f, "path");
      if (!path) continue;
      std::string aliased;
      // The short-name alias test comes first, so such a path gets that message and not the
      // general one.
      if (path_is_short_name_alias(path, &aliased)) {
        result->problems.push_back(std::string(path) + ": launchers refuse the path: on Windows it can be another name of " +
                                   aliased);
      } else if (!path_is_shared_resource(path) || !path_is_replaceable(path)) {
        result->problems.push_back(std::string(path) +
                                   ": launchers refuse the path: unsafe, outside the shared trees, or a protected name");
      }
    }
  }

  // A compressed copy is optional; one that is there is what launchers get instead of the
  // document from servers that send precompressed files, so it must decode to it exactly.
  void compressed_copy(const std::string& rel, const std::string& text) {
    const std::string gz_rel = rel + kGzipSuffix;
    const std::string path = channel_file(dir, gz_rel);
    // Only a copy that is missing is skipped; any other kind of entry under that name must read
    // and decode.
    if (fs_kind(path.c_str()) == FsKind::kMissing) return;
    std::string gz;
    if (!fs_read_file(path.c_str(), kPointerReadLimit, &gz)) {
      result->problems.push_back(gz_rel + ": cannot be read (the compressed copy of " + rel + ")");
    } else if (!gzip_decodes_to(gz, text)) {
      result->problems.push_back(gz_rel + ": does not decode to " + rel + " (launchers refuse what it gives them)");
    }
  }

  void manifest(const ChannelPointer& c) {
    const std::string rel = c.manifestPath;
    std::string text;
    std::string path = channel_file(dir, rel);
    if (fs_kind(path.c_str()) == FsKind::kMissing) {
      result->problems.push_back(rel + ": missing (the shared-files manifest)");
      return;
    }
    if (!fs_read_file(path.c_str(), kPointerReadLimit, &text)) {
      result->problems.push_back(rel + ": cannot be read (the shared-files manifest)");
      return;
    }
    // Size and digest are checked through the cache; the compressed copy is compared with the text
    // just read, not with the cached digest.
    file(rel, c.manifestBytes, c.manifestSha256, "the shared-files manifest");
    compressed_copy(rel, text);
    SharedFileManifest m;
    char msg[512];
    if (!manifest_parse(c, text.data(), text.size(), &m, msg, sizeof msg)) {
      // The length and the digest are reported above in the operator's terms.
      if (std::strcmp(msg, kMsgManifestDownload) != 0 && std::strcmp(msg, kMsgManifestDigest) != 0) {
        result->problems.push_back(rel + ": launchers refuse the manifest: " + msg);
      }
      // Only the entry message leads to the list of refused paths; any other refusal stops the
      // manifest checks here.
      if (std::strcmp(msg, kMsgManifestEntry) == 0) refused_paths(text);
      return;
    }
    const std::vector<PieceRef> pieces = manifest_piece_refs(text);
    // Piece references pair with entries by position; when the two lists differ in length, the
    // extra ones are not checked.
    for (size_t i = 0; i < m.entries.size() && i < pieces.size(); ++i) piece_index(m.entries[i], pieces[i]);
    for (const SharedFileEntry& e : m.entries) {
      // An entry with no chunks is one remote file, checked as a whole.
      if (e.chunkCount == 0) {
        file(e.remoteFile, e.size, e.sha256, e.path);
        continue;
      }
      size_t before = result->problems.size();
      for (int32_t i = 0; i < e.chunkCount; ++i) {
        file(e.chunks[static_cast<size_t>(i)].file, e.chunks[static_cast<size_t>(i)].bytes,
             e.chunks[static_cast<size_t>(i)].sha256, "chunk " + std::to_string(i) + " of " + e.path);
      }
      // The joined digest is computed only when every chunk of the entry passed its own checks, so
      // nothing missing is read.
      if (result->problems.size() == before) joined(e);
    }
  }
};

}  // namespace

void verify_channel(const std::string& channel_dir, VerifyResult* result) {
  *result = VerifyResult{};
  std::string pointer = channel_file(channel_dir, kPointerPath);
  std::string text;
  if (fs_kind(pointer.c_str()) == FsKind::kMissing) {
    result->problems.push_back(std::string(kPointerPath) + ": missing");
    return;
  }
  if (!fs_read_file(pointer.c_str(), kPointerReadLimit, &text)) {
    result->problems.push_back(std::string(kPointerPath) + ": cannot be read");
    return;
  }
  PointerContents contents;
  pointer_check(text, &contents, &result->problems);
  // The launcher's verdict is asked only when the pointer checks found nothing; the package checks
  // below run either way, on whatever pointer_check filled in.
  if (result->problems.empty()) {
    std::string refused = launcher_verdict(text, channel_dir);
    if (!refused.empty()) result->problems.push_back(std::string(kPointerPath) + ": launchers refuse it: " + refused);
  }

  Checker check{channel_dir, result, {}};
  const ChannelPointer& c = contents.client;
  for (int i = 0; i < c.sharedPackageCount; ++i) {
    const SharedPackageSlot& slot = c.sharedPackages[i];
    // Schema 2 has one shared package, labelled "shared"; later schemas label each slot by its id.
    check.package(slot.entry, c.schema == 2 ? std::string("shared") : std::string("sharedPackages ") + slot.id);
  }
  check.package(c.platformPackage, "platforms/win-x64");
  for (const LauncherRelease& r : contents.launchers) {
    check.package(r.entry, "launcher " + r.flavor + "/" + r.platform);
  }
  if (c.hasSharedFiles) check.manifest(c);
}

}  // namespace kex::publisher
