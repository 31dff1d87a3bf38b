/*
 * Publishes a client release or a launcher release into a channel directory. publish_client
 * validates options, scans the client, splits its files in plan_release, opens a Workspace (lock
 * plus scratch directory), reads any existing pointer, and lets Publisher store packages as
 * digest-named chunks (schemas 2 and 3) or shared files as content-addressed assets with a
 * manifest (schema 4) while client_pointer assembles the new pointer. publish_launcher packages
 * one launcher program and edits only the "launchers" member of the existing pointer. Both end in
 * write_pointer, which writes and commits only a pointer that passes the launcher's own checks.
 */
#include "kexchannel/lib/publish.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <unordered_set>

#include "fs/ascii.h"
#include "channel/channel_check.h"
#include "channel/channel_validators.h"
#include "channel/launcher_image_check.h"
#include "channel/package_entry.h"
#include "fs/fs.h"
#include "fs/path_rules.h"
#include "fs/sha256.h"
#include "json/json_doc.h"
#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/gzip_copy.h"
#include "kexchannel/lib/pointer_check.h"
#include "kexchannel/lib/program_chunks.h"
#include "kexchannel/lib/zip_package.h"
#include "update/content_cuts.h"
#include "update/piece_index.h"
#include "update/shared_manifest.h"

namespace kex::publisher {
namespace {

// Cap for reading the existing pointer; a larger file is an error rather than being ignored.
constexpr int64_t kPointerReadLimit = 64 * 1024 * 1024;
// 33554432 bytes, the manifest size the error message says launchers read.
constexpr int64_t kManifestMaxBytes = 33554432;
// Per-package and per-release file limits, checked in plan_release before anything is stored.
constexpr int64_t kMaxFilesPerPackage = 99999;
constexpr int64_t kMaxFilesPerRelease = 100000;
constexpr int64_t kMaxSharedFiles = 100000;
// 96 GiB, the total shared-file size a schema 4 release may hold.
constexpr int64_t kMaxSharedTotal = 103079215104LL;
constexpr int kMaxSlots = 16;

// Slot id and path prefix pairs; schema 3 without --slot gets one slot for each of these trees
// that holds at least one shared file, in this order.
const char* const kSharedTrees[][2] = {{"data", "Data/"}, {"map", "Map/"}, {"sound", "Sound/"},
                                       {"localization", "Localization/"}};

// Deleter for unique_ptr, so every early return closes the file.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// ASCII case-insensitive prefix test: "data/x.bin" starts with "Data/".
bool ascii_istarts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// One decimal place: 1572864 bytes gives "1.5 MiB".
std::string mib(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

void say(const NoticeFn& notice, const std::string& line) {
  if (notice) notice(line);
}

// One channel directory being worked on: its lock, its scratch directory and its store.
class Workspace {
 public:
  // work_ is set here so the destructor removes the scratch directory on every exit after open.
  explicit Workspace(const std::string& channel_dir) : store_(channel_dir), work_(channel_file(channel_dir, kWorkDirName)) {}
  ~Workspace() {
    if (!work_.empty()) fs_remove_tree(work_.c_str());
  }

  bool open(std::string* err) {
    const std::string& dir = store_.dir();
    if (!fs_make_dirs(dir.c_str())) {
      *err = dir + ": cannot create the channel directory";
      return false;
    }
    // lock_ lives as long as the Workspace, so the lock covers the whole publish.
    lock_ = fs_open_lock(channel_file(dir, kLockName).c_str());
    if (!lock_.is_valid()) {
      *err = dir + ": another kexchannel is working on this channel";
      // Cleared so the destructor leaves the other process's scratch directory alone.
      work_.clear();  // the scratch directory belongs to that one
      return false;
    }
    // Leftovers of a killed publish are wiped before the scratch directory is reused.
    fs_remove_tree(work_.c_str());
    if (!fs_make_dirs(work_.c_str())) {
      *err = work_ + ": cannot create the scratch directory";
      return false;
    }
    return true;
  }

  ChannelStore& store() { return store_; }
  const std::string& work() const { return work_; }

 private:
  ChannelStore store_;
  std::string work_;
  FsLock lock_;
};

// The pointer the channel has now: null when there is none. A pointer that is there but
// cannot be read is an error: publishing over it would silently drop what it names.
bool read_existing_pointer(const std::string& channel_dir, JsonPtr* out, std::string* err) {
  std::string path = channel_file(channel_dir, kPointerPath);
  out->reset();
  // No pointer yet is not an error: out stays null and a first client publish goes ahead.
  if (fs_kind(path.c_str()) == FsKind::kMissing) return true;
  std::string text;
  if (!fs_read_file(path.c_str(), kPointerReadLimit, &text)) {
    *err = std::string(kPointerPath) + ": cannot read the channel's current pointer";
    return false;
  }
  JsonPtr doc = json_parse(text.data(), text.size());
  const char* product = json_string(doc.get(), "product");
  // The product string guards against overwriting some other JSON file that happens to sit at the
  // pointer path.
  if (!doc || !cJSON_IsObject(doc.get()) || !product || std::strcmp(product, kProduct) != 0) {
    *err = std::string(kPointerPath) + ": the channel's current pointer is not a channel pointer; move it away first";
    return false;
  }
  *out = std::move(doc);
  return true;
}

// cJSON keeps numbers as double, so values are exact only up to 2^53; the sizes here stay below
// that.
bool add_number(cJSON* obj, const char* name, int64_t value) {
  return cJSON_AddNumberToObject(obj, name, static_cast<double>(value)) != nullptr;
}

// Aggregate-initialised in declaration order by both publish functions, so moving a field changes
// which option fills it; publish_launcher gives only the first five, leaving pieceSize 0,
// fixedCuts false, programChunkSize 0 and programStored true.
struct Publisher {
  Workspace& ws;
  int64_t chunkSize;
  const NoticeFn& notice;
  PublishStats* stats;
  std::string* err;
  int64_t pieceSize = 0;  // 0: no piece indexes
  bool fixedCuts = false;

  // Stores the piece index by its digest (an unchanged file's index is the same file) and
  // names it in the manifest entry.
  bool add_piece_index(cJSON* item, const PieceIndex& pieces, int64_t* fresh) {
    // The index is stored under its own digest, so an unchanged file's index maps to the same path
    // and put reports it reused.
    std::string bytes = piece_index_encode(pieces);
    char digest[SHA256_HEX_SIZE];
    sha256_hex_of_buffer(bytes.data(), bytes.size(), digest);
    std::string rel = piece_index_path(digest);
    bool reused = false;
    if (!put(rel, bytes.data(), bytes.size(), digest, &reused)) return false;
    // fresh counts only newly stored files, for the summary notice.
    if (!reused) ++*fresh;
    cJSON* member = cJSON_AddObjectToObject(item, "pieces");
    if (!member || !cJSON_AddStringToObject(member, "file", rel.c_str()) || !cJSON_AddStringToObject(member, "sha256", digest) ||
        !add_number(member, "bytes", static_cast<int64_t>(bytes.size()))) {
      // cJSON add calls fail only on allocation; bad_alloc is turned into "out of memory" by the
      // publish function's catch.
      throw std::bad_alloc();
    }
    return true;
  }
  int64_t programChunkSize = 0;  // 0: chosen by the program package's size
  // True: program zip entries are stored uncompressed, so a change in part of a file alters only
  // the zip bytes around it.
  bool programStored = true;

  // Forwards to the store and counts the result: bytesStored grows only for new files, not reused
  // ones.
  bool put(const std::string& rel, const void* data, size_t n, const std::string& digest, bool* reused) {
    if (!ws.store().put(rel, data, n, digest, reused, err)) return false;
    if (*reused) {
      ++stats->filesReused;
    } else {
      ++stats->filesStored;
      stats->bytesStored += static_cast<int64_t>(n);
    }
    return true;
  }

  // Zips the files, cuts the zip into chunks stored by digest and returns the package
  // entry object (with entryPoint when given). The client's program package is stored and
  // cut finer, so a release that changes part of Client.exe stores and moves little of it.
  JsonPtr package(const std::string& name, const std::vector<ClientFile>& files, const char* entry_point,
                  bool program = false) {
    // The zip is built in the scratch directory and removed once cut into chunks.
    std::string zip = ws.work() + kNativeSeparator + name + ".zip";
    const ZipEntries entries = program && programStored ? ZipEntries::kStored : ZipEntries::kDeflateWhereItPays;
    if (!zip_write_package(zip, files, entries, err)) return nullptr;
    int64_t size = fs_file_size(zip.c_str());
    int64_t install = 0;
    for (const ClientFile& f : files) install += f.size;
    // Both the zip size and the summed file sizes are checked before any chunk is stored.
    if (size < 1 || size > PACKAGE_MAX_BYTES) {
      *err = "package " + name + ": " + std::to_string(size) + " bytes, more than a package may hold (68719476736)";
      return nullptr;
    }
    if (install > PACKAGE_MAX_INSTALL_BYTES) {
      *err = "package " + name + ": its files hold more than a package may install (103079215104 bytes)";
      return nullptr;
    }
    // Program package size choice: an explicit --program-chunk-size wins, otherwise
    // program_chunk_size_for with chunkSize as ceiling. For a 100 MiB zip and a 4 MiB ceiling: 128
    // KiB gives 1600 half-chunks, 256 KiB gives 800, 512 KiB gives 400, at most 500, so 512 KiB.
    const int64_t chunk_size = !program               ? chunkSize
                               : programChunkSize > 0 ? programChunkSize
                                                      : program_chunk_size_for(size, chunkSize);
    // Content-defined cuts while they cannot run past the chunk limit; beyond that size,
    // plain cuts at every chunk size.
    bool by_content = content_chunks_at_most(size, chunk_size) <= PACKAGE_MAX_CHUNKS;
    // Fixed cuts give ceil(size / chunk_size) chunks; if even that exceeds the limit the package
    // is refused and the error names the option that sets this size.
    if (!by_content && (size + chunk_size - 1) / chunk_size > PACKAGE_MAX_CHUNKS) {
      *err = "package " + name + ": needs more than 5000 chunks of " + std::to_string(chunk_size) + " bytes; use a larger " +
             (program && programChunkSize > 0 ? "--program-chunk-size" : "--chunk-size");
      return nullptr;
    }

    JsonPtr entry(cJSON_CreateObject());
    if (!entry) throw std::bad_alloc();
    if (entry_point && !cJSON_AddStringToObject(entry.get(), "entryPoint", entry_point)) throw std::bad_alloc();
    // installBytes is written as at least 1, even when every file is empty.
    if (!add_number(entry.get(), "bytes", size) || !add_number(entry.get(), "installBytes", std::max<int64_t>(install, 1))) {
      throw std::bad_alloc();
    }
    cJSON* chunks = cJSON_AddArrayToObject(entry.get(), "chunks");
    if (!chunks) throw std::bad_alloc();

    std::unique_ptr<std::FILE, FileCloser> in(fs_open(zip.c_str(), "rb"));
    if (!in) {
      *err = zip + ": cannot read the package back";
      return nullptr;
    }
    // The buffer holds one chunk size; content cuts are searched within it, so no chunk is longer
    // than chunk_size.
    std::vector<uint8_t> buf(static_cast<size_t>(chunk_size));
    size_t avail = 0;
    int64_t done = 0;
    int fresh = 0;
    int count = 0;
    std::unordered_set<std::string> digests;
    while (done < size) {
      // Tops up the buffer after the previous chunk's leftover bytes were moved to its front.
      avail += std::fread(buf.data() + avail, 1, buf.size() - avail, in.get());
      bool at_end = done + static_cast<int64_t>(avail) >= size;
      // Zero bytes, or a short read before the end of the zip, means the read failed or the file
      // changed.
      if (avail == 0 || (!at_end && avail < buf.size())) {
        *err = zip + ": cannot read the package back";
        return nullptr;
      }
      // Fixed cuts take a full buffer, or whatever remains at the end.
      size_t cut = by_content ? next_content_cut(buf.data(), avail, buf.size()) : std::min(avail, buf.size());
      char digest[SHA256_HEX_SIZE];
      sha256_hex_of_buffer(buf.data(), cut, digest);
      // Chunk names must differ within a package, so a repeat is stored under its own
      // name. It keeps its digest: a launcher verifies every chunk it is given a digest for
      // and fetches one cache file for all repeats of a digest.
      std::string file = release_chunk_path(digest);
      bool repeat = !digests.insert(digest).second;
      // The repeat's name gets "-" and this chunk's index inserted before the path's last four
      // characters, so it differs from the first copy's name.
      if (repeat) file.insert(file.size() - 4, "-" + std::to_string(count));
      bool reused = false;
      if (!put(file, buf.data(), cut, digest, &reused)) return nullptr;
      if (!reused) ++fresh;
      cJSON* c = cJSON_CreateObject();
      if (!c || !cJSON_AddItemToArray(chunks, c)) {
        cJSON_Delete(c);
        throw std::bad_alloc();
      }
      if (!cJSON_AddStringToObject(c, "file", file.c_str()) || !add_number(c, "bytes", static_cast<int64_t>(cut)) ||
          !cJSON_AddStringToObject(c, "sha256", digest)) {
        throw std::bad_alloc();
      }
      // Leftover bytes after the cut move to the front for the next round.
      std::memmove(buf.data(), buf.data() + cut, avail - cut);
      avail -= cut;
      done += static_cast<int64_t>(cut);
      ++count;
    }
    // Closed before the removal, which needs the handle released.
    in.reset();
    fs_remove_file(zip.c_str());
    say(notice, "package " + name + ": " + std::to_string(files.size()) + " files, " + mib(size) + ", " +
                    std::to_string(count) + " chunks (" + std::to_string(fresh) + " new)");
    return entry;
  }

  // Stores every shared file by content, large ones in chunks, and returns the manifest.
  // Large files are cut by content where the chunk limit allows, so an insertion changes
  // only the chunks around it; files of at least PIECE_INDEX_MIN_FILE_BYTES also get a
  // piece index, made in the same pass from the chunks in memory.
  bool manifest(const std::vector<ClientFile>& shared, std::string* doc_text) {
    JsonPtr doc(cJSON_CreateObject());
    if (!doc || !add_number(doc.get(), "schema", 4)) throw std::bad_alloc();
    // With fixedCuts the manifest carries no contentCuts object, and every file is cut at fixed
    // sizes.
    if (!fixedCuts) {
      cJSON* cuts = cJSON_AddObjectToObject(doc.get(), "contentCuts");
      if (!cuts || !cJSON_AddStringToObject(cuts, "method", "gear64") || !add_number(cuts, "chunkSize", chunkSize) ||
          !add_number(cuts, "pieceSize", pieceSize)) {
        throw std::bad_alloc();
      }
    }
    cJSON* list = cJSON_AddArrayToObject(doc.get(), "files");
    if (!list) throw std::bad_alloc();
    // One reader is reused for all files through restart.
    ChunkReader reader(nullptr, static_cast<size_t>(chunkSize), false);
    int64_t fresh = 0;
    int64_t indexes = 0;
    for (const ClientFile& f : shared) {
      std::unique_ptr<std::FILE, FileCloser> in(fs_open(f.abs.c_str(), "rb"));
      if (!in) {
        *err = f.rel + ": cannot open the file";
        return false;
      }
      cJSON* item = cJSON_CreateObject();
      if (!item || !cJSON_AddItemToArray(list, item)) {
        cJSON_Delete(item);
        throw std::bad_alloc();
      }
      if (!cJSON_AddStringToObject(item, "path", f.rel.c_str()) || !add_number(item, "size", f.size)) {
        throw std::bad_alloc();
      }
      Sha256Context whole;
      sha256_init(&whole);
      // A file no larger than chunkSize becomes one asset named by "file"; larger ones get a
      // "chunks" list.
      bool chunked = f.size > chunkSize;
      // Content cuts only when the worst-case chunk count fits the per-file manifest limit;
      // otherwise fixed cuts.
      bool by_content = chunked && !fixedCuts && content_chunks_at_most(f.size, chunkSize) <= MANIFEST_MAX_CHUNKS_PER_FILE;
      bool with_pieces = pieceSize > 0 && f.size >= PIECE_INDEX_MIN_FILE_BYTES;
      PieceIndex pieces;
      pieces.pieceSize = pieceSize;
      JsonPtr chunks(chunked ? cJSON_CreateArray() : nullptr);
      if (chunked && !chunks) throw std::bad_alloc();
      std::string single;
      reader.restart(in.get(), by_content, f.size);
      const uint8_t* data = nullptr;
      size_t want = 0;
      static const uint8_t kNothing = 0;
      for (;;) {
        int got = reader.next(&data, &want);
        // A negative result ends the loop; the consumed-size check below decides whether the file
        // was read in full.
        if (got < 0) break;
        if (got == 0) {
          // Zero at the start of an empty file yields one empty asset; any later zero ends the
          // loop, since single or the size shows something was already stored.
          if (f.size > 0 || !single.empty()) break;
          data = &kNothing;  // an empty file is one empty asset
          want = 0;
        }
        // The whole-file digest is built from the same bytes as the chunk digests, in one pass.
        sha256_update(&whole, data, want);
        char digest[SHA256_HEX_SIZE];
        sha256_hex_of_buffer(data, want, digest);
        std::string rel = asset_path(digest);
        bool reused = false;
        if (!put(rel, data, want, digest, &reused)) return false;
        if (!reused) ++fresh;
        if (with_pieces) {
          cut_chunk_pieces(data, want, static_cast<size_t>(pieceSize), [&](size_t, size_t n, const uint8_t* sha) {
            // Past the limit pieces stop being collected, but the callback still returns true; the
            // count is checked again after the file.
            if (pieces.sizes.size() > PIECE_INDEX_MAX_COUNT) return true;  // too many: no index, and no more memory
            pieces.sizes.push_back(static_cast<uint32_t>(n));
            pieces.sha.emplace_back();
            std::memcpy(pieces.sha.back().data(), sha, 32);
            return true;
          });
        }
        if (chunked) {
          cJSON* c = cJSON_CreateObject();
          if (!c || !cJSON_AddItemToArray(chunks.get(), c)) {
            cJSON_Delete(c);
            throw std::bad_alloc();
          }
          if (!cJSON_AddStringToObject(c, "file", rel.c_str()) || !add_number(c, "bytes", static_cast<int64_t>(want)) ||
              !cJSON_AddStringToObject(c, "sha256", digest)) {
            throw std::bad_alloc();
          }
        } else {
          single = rel;
        }
      }
      // A mismatch means the file shrank or a read failed; the release would otherwise name wrong
      // sizes.
      if (reader.consumed() != f.size) {
        *err = f.rel + ": cannot read the file (did it change while publishing?)";
        return false;
      }
      // One byte more past the scanned size means the file grew after scanning.
      if (std::fgetc(in.get()) != EOF) {
        *err = f.rel + ": the file grew while publishing";
        return false;
      }
      char digest[SHA256_HEX_SIZE];
      sha256_final_hex(&whole, digest);
      if (!cJSON_AddStringToObject(item, "sha256", digest)) throw std::bad_alloc();
      if (chunked) {
        // item now owns the array, so the JsonPtr gives it up to avoid a double free.
        if (!cJSON_AddItemToObject(item, "chunks", chunks.get())) throw std::bad_alloc();
        chunks.release();
      } else if (!cJSON_AddStringToObject(item, "file", single.c_str())) {
        throw std::bad_alloc();
      }
      if (with_pieces) {
        if (pieces.sizes.size() > PIECE_INDEX_MAX_COUNT) {
          // The file keeps its assets and chunks; only its piece index is left out.
          say(notice, f.rel + ": more than 16777216 pieces; published without a piece index (use a larger --piece-size)");
          continue;
        }
        if (!add_piece_index(item, pieces, &fresh)) return false;
        ++indexes;
      }
    }
    *doc_text = json_print(doc.get());
    // Checked after printing, since only the printed text's size matters to launchers.
    if (doc_text->empty()) throw std::bad_alloc();
    if (static_cast<int64_t>(doc_text->size()) > kManifestMaxBytes) {
      *err = "the shared-files manifest would take " + std::to_string(doc_text->size()) +
             " bytes, more than launchers read (33554432)";
      return false;
    }
    say(notice, "shared files: " + std::to_string(shared.size()) + " files, " + std::to_string(indexes) +
                    " piece indexes, " + std::to_string(fresh) + " new files stored under simple/assets/");
    return true;
  }
};

// What goes into which package.
struct Plan {
  // Program files, the shared packages of schemas 2 and 3 as name and files, and all shared files
  // for the schema 4 manifest.
  std::vector<ClientFile> program;
  std::vector<std::pair<std::string, std::vector<ClientFile>>> sharedPackages;  // name/id and files
  std::vector<ClientFile> shared;
};

// Applies the rules the launcher has for a release's packages before anything is written.
bool plan_release(const PublishOptions& o, std::vector<ClientFile> files, Plan* plan, std::string* err) {
  // Each file is moved into exactly one of the two lists by its shared flag.
  for (ClientFile& f : files) (f.shared ? plan->shared : plan->program).push_back(std::move(f));
  // Case-insensitive and only at the top level: "client.exe" counts, "bin/Client.exe" does not.
  bool has_client = std::any_of(plan->program.begin(), plan->program.end(),
                                [](const ClientFile& f) { return ascii_iequals(f.rel, "Client.exe"); });
  if (!has_client) {
    *err = o.clientDir + ": no Client.exe in the client directory";
    return false;
  }
  if (plan->shared.empty()) {
    *err = o.clientDir + ": no shared files (Data/, Map/, Sound/, Localization/)";
    return false;
  }
  if (static_cast<int64_t>(plan->program.size() + plan->shared.size()) > kMaxFilesPerRelease) {
    *err = o.clientDir + ": more than 100000 files in one release";
    return false;
  }
  if (static_cast<int64_t>(plan->program.size()) > kMaxFilesPerPackage) {
    *err = o.clientDir + ": more than 99999 program files";
    return false;
  }

  // Schema 2 puts every shared file into one package named "shared".
  if (o.schema == 2) {
    if (static_cast<int64_t>(plan->shared.size()) > kMaxFilesPerPackage) {
      *err = o.clientDir + ": more than 99999 shared files in one package; use schema 3 or 4";
      return false;
    }
    plan->sharedPackages.emplace_back("shared", plan->shared);
  } else if (o.schema == 3) {
    // With no --slot, each shared tree that has files becomes its own slot.
    std::vector<SlotSpec> slots = o.slots;
    if (slots.empty()) {
      for (const auto& tree : kSharedTrees) {
        if (std::any_of(plan->shared.begin(), plan->shared.end(),
                        [&](const ClientFile& f) { return ascii_istarts_with(f.rel, tree[1]); })) {
          slots.push_back(SlotSpec{tree[0], {tree[1]}});
        }
      }
    }
    for (const SlotSpec& s : slots) plan->sharedPackages.emplace_back(s.id, std::vector<ClientFile>{});
    // A file goes to the first slot with a matching prefix, so with overlapping prefixes the order
    // of --slot decides.
    for (const ClientFile& f : plan->shared) {
      size_t i = 0;
      while (i < slots.size() && !std::any_of(slots[i].prefixes.begin(), slots[i].prefixes.end(),
                                              [&](const std::string& p) { return ascii_istarts_with(f.rel, p); })) {
        ++i;
      }
      if (i == slots.size()) {
        *err = f.rel + ": no --slot takes this shared file";
        return false;
      }
      plan->sharedPackages[i].second.push_back(f);
    }
    // Every slot must end up holding files, including ones given by --slot.
    for (const auto& [id, members] : plan->sharedPackages) {
      if (members.empty()) {
        *err = "slot " + id + ": no shared file matches its prefixes (a package must hold files)";
        return false;
      }
      if (static_cast<int64_t>(members.size()) > kMaxFilesPerPackage) {
        *err = "slot " + id + ": more than 99999 files in one package";
        return false;
      }
    }
  } else {
    // Schema 4: fixed-cut count per file, ceil(size / chunkSize). With a 4 MiB chunk size and a
    // limit of 2000, a file over 8000 MiB is refused.
    int64_t total = 0;
    for (const ClientFile& f : plan->shared) {
      total += f.size;
      if ((f.size + o.chunkSize - 1) / o.chunkSize > MANIFEST_MAX_CHUNKS_PER_FILE) {
        *err = f.rel + ": needs more than 2000 chunks of " + std::to_string(o.chunkSize) + " bytes; use a larger --chunk-size";
        return false;
      }
    }
    if (static_cast<int64_t>(plan->shared.size()) > kMaxSharedFiles) {
      *err = o.clientDir + ": more than 100000 shared files";
      return false;
    }
    if (total > kMaxSharedTotal) {
      *err = o.clientDir + ": the shared files hold more than 103079215104 bytes";
      return false;
    }
  }
  return true;
}

bool check_options(const PublishOptions& o, std::string* err) {
  if (o.schema < 2 || o.schema > 4) {
    *err = "--schema must be 2, 3 or 4";
    return false;
  }
  if (!version_is_valid(o.version.c_str())) {
    *err = "--version must be three or four dot-separated groups of digits (at most 31 characters)";
    return false;
  }
  if (!revision_is_valid(o.revision)) {
    *err = "--revision must be \"r\" followed by 1 to 14 digits";
    return false;
  }
  // Chunk size bounds: 4096 to 25165824 bytes, as the message states.
  if (o.chunkSize < MIN_CHUNK_SIZE || o.chunkSize > CHUNK_MAX_BYTES) {
    *err = "--chunk-size must be 4096 to 25165824 bytes";
    return false;
  }
  if (o.pieceSize != 0 && (o.pieceSize < MIN_PIECE_SIZE || o.pieceSize > MAX_PIECE_SIZE)) {
    *err = "--piece-size must be 0 or 4096 to 4194304 bytes";
    return false;
  }
  if (o.programChunkSize != 0 && (o.programChunkSize < MIN_CHUNK_SIZE || o.programChunkSize > CHUNK_MAX_BYTES)) {
    *err = "--program-chunk-size must be 4096 to 25165824 bytes";
    return false;
  }
  if (!o.slots.empty() && o.schema != 3) {
    *err = "--slot belongs to schema 3";
    return false;
  }
  if (o.slots.size() > kMaxSlots) {
    *err = "at most 16 --slot packages";
    return false;
  }
  // Pairwise duplicate check; with at most 16 slots the quadratic loop is small.
  for (size_t i = 0; i < o.slots.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (o.slots[k].id == o.slots[i].id) {
        *err = "--slot " + o.slots[i].id + " is given twice";
        return false;
      }
    }
  }
  return true;
}

// The document every launcher reads first; members in a fixed order so equal releases give
// equal pointers.
JsonPtr client_pointer(const PublishOptions& o, Publisher& pub, const Plan& plan, const cJSON* old_launchers,
                       std::string* manifest_text) {
  // Members are added in a fixed order (product, schema, version, revision, shared part,
  // platforms, launchers), which the printed text keeps.
  JsonPtr doc(cJSON_CreateObject());
  if (!doc || !cJSON_AddStringToObject(doc.get(), "product", kProduct) || !add_number(doc.get(), "schema", o.schema) ||
      !cJSON_AddStringToObject(doc.get(), "version", o.version.c_str())) {
    throw std::bad_alloc();
  }
  // An empty revision leaves the member out entirely.
  if (!o.revision.empty() && !cJSON_AddStringToObject(doc.get(), "revision", o.revision.c_str())) throw std::bad_alloc();

  if (o.schema == 2) {
    // plan_release always gives schema 2 exactly one shared package.
    JsonPtr shared = pub.package("shared", plan.sharedPackages[0].second, nullptr);
    if (!shared) return nullptr;
    cJSON_AddItemToObject(doc.get(), "shared", shared.release());
  } else if (o.schema == 3) {
    cJSON* list = cJSON_AddArrayToObject(doc.get(), "sharedPackages");
    if (!list) throw std::bad_alloc();
    for (const auto& [id, members] : plan.sharedPackages) {
      JsonPtr entry = pub.package("shared-" + id, members, nullptr);
      if (!entry) return nullptr;
      // "id" first, for people reading the pointer.
      JsonPtr item(cJSON_CreateObject());
      if (!item || !cJSON_AddStringToObject(item.get(), "id", id.c_str())) throw std::bad_alloc();
      // Moves each member of the package entry behind "id", keeping their order; the emptied entry
      // is freed with its JsonPtr.
      while (entry->child) {
        cJSON* member = cJSON_DetachItemViaPointer(entry.get(), entry->child);
        cJSON_AddItemToObject(item.get(), member->string, member);
      }
      cJSON_AddItemToArray(list, item.release());
    }
  } else {
    // The manifest is built first, since the pointer names it by its digest.
    if (!pub.manifest(plan.shared, manifest_text)) return nullptr;
    char digest[SHA256_HEX_SIZE];
    sha256_hex_of_buffer(manifest_text->data(), manifest_text->size(), digest);
    std::string rel = manifest_path(digest);
    bool reused = false;
    if (!pub.put(rel, manifest_text->data(), manifest_text->size(), digest, &reused)) return nullptr;
    // Launchers ask for the manifest compressed; the copy is what a web server sends then.
    const std::string gz = gzip_best(*manifest_text);
    char gz_digest[SHA256_HEX_SIZE];
    sha256_hex_of_buffer(gz.data(), gz.size(), gz_digest);
    if (!pub.put(rel + kGzipSuffix, gz.data(), gz.size(), gz_digest, &reused)) return nullptr;
    int64_t total = 0;
    for (const ClientFile& f : plan.shared) total += f.size;
    cJSON* files = cJSON_AddObjectToObject(doc.get(), "sharedFiles");
    if (!files || !cJSON_AddStringToObject(files, "manifest", rel.c_str()) ||
        !cJSON_AddStringToObject(files, "sha256", digest) ||
        !add_number(files, "bytes", static_cast<int64_t>(manifest_text->size())) ||
        !add_number(files, "fileCount", static_cast<int64_t>(plan.shared.size())) || !add_number(files, "totalBytes", total)) {
      throw std::bad_alloc();
    }
  }

  // The client program package is always the win-x64 platform with Client.exe as entry point, cut
  // as a program package.
  JsonPtr platform = pub.package("win-x64", plan.program, "Client.exe", true);
  if (!platform) return nullptr;
  cJSON* platforms = cJSON_AddObjectToObject(doc.get(), "platforms");
  if (!platforms) throw std::bad_alloc();
  cJSON_AddItemToObject(platforms, "win-x64", platform.release());

  // A deep copy of the old launcher section, so a client publish keeps every launcher release
  // already named.
  if (old_launchers) {
    cJSON* copy = cJSON_Duplicate(old_launchers, 1);
    if (!copy) throw std::bad_alloc();
    cJSON_AddItemToObject(doc.get(), "launchers", copy);
  }
  return doc;
}

// Writes the pointer after checking it with the launcher's own rules, so a channel never
// names a release that launchers would refuse.
bool write_pointer(Workspace& ws, const cJSON* doc, const std::string& manifest_text, bool launcher_part_only,
                   std::string* err) {
  std::string text = json_print(doc);
  if (text.empty()) throw std::bad_alloc();
  // Too large a pointer usually means too many chunks, hence the advice about --chunk-size.
  if (text.size() > CHANNEL_POINTER_MAX_BYTES) {
    *err = "the new pointer would take " + std::to_string(text.size()) + " bytes, more than launchers read (" +
           std::to_string(CHANNEL_POINTER_MAX_BYTES) + "); use a larger --chunk-size";
    return false;
  }
  PointerContents contents;
  std::vector<std::string> problems;
  pointer_check(text, &contents, &problems);
  // For a launcher publish only problems mentioning "launchers" count, so it is judged on the part
  // it changed.
  if (launcher_part_only) {
    std::erase_if(problems, [](const std::string& p) { return p.find("\"launchers\"") == std::string::npos; });
  }
  if (problems.empty() && !launcher_part_only) {
    // The scratch directory serves as game_root: a directory with no installed client, as
    // launcher_verdict requires.
    std::string refused = launcher_verdict(text, ws.work());
    if (!refused.empty()) problems.push_back("launchers refuse it: " + refused);
  }
  // The manifest is checked against the new client pointer it is named by, as launchers will read
  // it.
  if (problems.empty() && !manifest_text.empty()) {
    SharedFileManifest m;
    char msg[512];
    if (!manifest_parse(contents.client, manifest_text.data(), manifest_text.size(), &m, msg, sizeof msg)) {
      problems.push_back(std::string("manifest: ") + msg);
    }
  }
  if (!problems.empty()) {
    *err = "the new pointer would not pass the launcher's checks: " + problems.front();
    return false;
  }
  // The pointer is written only after every chunk and asset is stored and every check has passed.
  std::string path = channel_file(ws.store().dir(), kPointerPath);
  if (!fs_write_file(path.c_str(), text.data(), text.size())) {
    *err = std::string(kPointerPath) + ": cannot write the pointer";
    return false;
  }
  // The store commit comes only after the pointer write succeeds.
  ws.store().commit();
  return true;
}

// The self-update refuses a program it cannot start, so the publisher refuses it first,
// with the launcher's own checks.
bool check_launcher_image(const std::string& path, const std::string& platform, ClientFile* out, std::string* err) {
  int64_t size = 0;
  int64_t time = 0;
  if (!fs_file_info(path.c_str(), &size, &time)) {
    *err = path + ": not a regular file";
    return false;
  }
  // Launcher programs must hold 4096 to 25165824 bytes.
  if (size < LAUNCHER_IMAGE_MIN_BYTES || size > LAUNCHER_IMAGE_MAX_BYTES) {
    *err = path + ": a launcher program must hold 4096 to 25165824 bytes";
    return false;
  }
  // Header check by platform: PE image for win-x64, 64-bit x86-64 ELF for linux-x64.
  if (platform == "win-x64" ? !launcher_pe_image_ok(path.c_str(), size) : !launcher_elf_image_ok(path.c_str(), size)) {
    *err = path + (platform == "win-x64" ? ": not a Windows program image (MZ and PE headers)"
                                         : ": not a 64-bit x86-64 ELF program");
    return false;
  }
  std::error_code ec;
  out->abs = path;
  out->size = size;
  out->mtime = (time - 116444736000000000LL) / 10000000;
  // Permission bits masked to 07777; if status fails the mode falls back to 0755.
  out->mode = static_cast<uint32_t>(std::filesystem::status(path, ec).permissions()) & 07777u;
  if (ec) out->mode = 0755;
  // The program must start once the self-update has put it in place.
  if (platform == "linux-x64") out->mode |= 0111;
  return true;
}

}  // namespace

// Parses "ID=PREFIX[,PREFIX...]": "maps=Map/,Data/Maps/" gives id "maps" and two prefixes.
bool parse_slot_spec(const std::string& text, SlotSpec* out, std::string* err) {
  size_t eq = text.find('=');
  *out = SlotSpec{};
  if (eq == std::string::npos) {
    *err = "--slot " + text + ": expected ID=PREFIX[,PREFIX...]";
    return false;
  }
  out->id = text.substr(0, eq);
  if (!shared_package_id_is_valid(out->id)) {
    *err = "--slot " + text + ": the id must be 1 to 31 of a-z, 0-9, '-' and '_', starting with a letter or digit";
    return false;
  }
  std::string rest = text.substr(eq + 1);
  // The bound start <= size lets a trailing comma produce an empty last prefix, which is refused.
  for (size_t start = 0; start <= rest.size();) {
    size_t comma = rest.find(',', start);
    std::string prefix = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A slot is a shared package: everything it takes must lie in a shared tree.
    if (prefix.empty() || !path_is_shared_resource(prefix.c_str())) {
      *err = "--slot " + text + ": prefix \"" + prefix + "\" is not inside Data/, Map/, Sound/ or Localization/";
      return false;
    }
    out->prefixes.push_back(prefix);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// Function-try-block: a bad_alloc thrown anywhere inside becomes "out of memory".
bool publish_client(const PublishOptions& o, PublishStats* stats, std::string* err) try {
  *stats = PublishStats{};
  // Options, scan and plan are all checked before the Workspace is opened, so bad input touches
  // nothing in the channel.
  if (!check_options(o, err)) return false;
  std::vector<ClientFile> files;
  if (!scan_client(o.clientDir, o.notice, &files, err)) return false;
  Plan plan;
  if (!plan_release(o, std::move(files), &plan, err)) return false;

  Workspace ws(o.channelDir);
  if (!ws.open(err)) return false;
  JsonPtr old;
  if (!read_existing_pointer(o.channelDir, &old, err)) return false;
  // old_launchers points into old, which stays alive until client_pointer has copied it.
  const cJSON* old_launchers = json_member(old.get(), "launchers");

  Publisher pub{ws, o.chunkSize, o.notice, stats, err, o.pieceSize, o.fixedCuts, o.programChunkSize, o.programStored};
  std::string manifest_text;
  JsonPtr doc = client_pointer(o, pub, plan, old_launchers, &manifest_text);
  if (!doc) return false;
  if (!write_pointer(ws, doc.get(), manifest_text, false, err)) return false;
  // "1.2.3" alone, or "1.2.3-r5" with a revision.
  std::string label = o.revision.empty() ? o.version : o.version + "-" + o.revision;
  say(o.notice, std::string(kPointerPath) + ": client release " + label + " (schema " + std::to_string(o.schema) + "), " +
                    std::to_string(stats->filesStored) + " files stored, " + std::to_string(stats->filesReused) +
                    " already in the channel");
  return true;
} catch (const std::bad_alloc&) {
  *err = "out of memory";
  return false;
}

bool publish_launcher(const LauncherPublishOptions& o, PublishStats* stats, std::string* err) try {
  *stats = PublishStats{};
  const char* entry_point = launcher_entry_point_for(o.platform);
  if (!entry_point) {
    *err = "--platform must be win-x64 or linux-x64";
    return false;
  }
  if (!version_is_valid(o.version.c_str())) {
    *err = "--version must be three or four dot-separated groups of digits (at most 31 characters)";
    return false;
  }
  if (!shared_package_id_is_valid(o.flavor)) {
    *err = "--flavor must be 1 to 31 of a-z, 0-9, '-' and '_'";
    return false;
  }
  if (o.chunkSize < MIN_CHUNK_SIZE || o.chunkSize > CHUNK_MAX_BYTES) {
    *err = "--chunk-size must be 4096 to 25165824 bytes";
    return false;
  }
  ClientFile program;
  if (!check_launcher_image(o.launcherFile, o.platform, &program, err)) return false;
  // The program goes into the zip under its platform's entry point name, whatever the source file
  // is called.
  program.rel = entry_point;

  Workspace ws(o.channelDir);
  if (!ws.open(err)) return false;
  JsonPtr doc;
  if (!read_existing_pointer(o.channelDir, &doc, err)) return false;
  // A launcher release is added to an existing client pointer, never written alone.
  if (!doc) {
    *err = o.channelDir + ": no channel pointer yet; publish a client release first";
    return false;
  }

  Publisher pub{ws, o.chunkSize, o.notice, stats, err};
  JsonPtr entry = pub.package("launcher-" + o.flavor + "-" + o.platform, {program}, entry_point);
  if (!entry) return false;

  // A launchers member that is not an object is replaced by an empty one.
  cJSON* launchers = cJSON_GetObjectItemCaseSensitive(doc.get(), "launchers");
  if (!cJSON_IsObject(launchers)) {
    cJSON_DeleteItemFromObjectCaseSensitive(doc.get(), "launchers");
    launchers = cJSON_AddObjectToObject(doc.get(), "launchers");
    if (!launchers) throw std::bad_alloc();
  }
  const char* named_version = json_string(launchers, "version");
  const std::string old_version = named_version ? named_version : "(none)";
  // With the same version the other flavors and platforms are kept; with a new version every other
  // release is dropped with a notice, since the pointer names one launcher version.
  bool same_version = named_version && o.version == named_version;
  cJSON_DeleteItemFromObjectCaseSensitive(launchers, "version");
  if (!cJSON_AddStringToObject(launchers, "version", o.version.c_str())) throw std::bad_alloc();
  cJSON* flavors = cJSON_GetObjectItemCaseSensitive(launchers, "flavors");
  if (!cJSON_IsObject(flavors)) {
    cJSON_DeleteItemFromObjectCaseSensitive(launchers, "flavors");
    if (!(flavors = cJSON_AddObjectToObject(launchers, "flavors"))) throw std::bad_alloc();
  }
  if (!same_version) {
    // Every release already named belongs to the previous version.
    for (const cJSON* f = flavors->child; f; f = f->next) {
      const cJSON* named = json_member(f, "platforms");
      for (const cJSON* p = cJSON_IsObject(named) ? named->child : nullptr; p; p = p->next) {
        // The release being replaced gets no notice.
        if (o.flavor == f->string && o.platform == p->string) continue;
        say(o.notice, std::string("dropped launcher release ") + f->string + "/" + p->string + " of version " +
                          old_version + ": the pointer names one launcher version for all");
      }
    }
    cJSON_DeleteItemFromObjectCaseSensitive(launchers, "flavors");
    if (!(flavors = cJSON_AddObjectToObject(launchers, "flavors"))) throw std::bad_alloc();
  }
  cJSON* flavor = cJSON_GetObjectItemCaseSensitive(flavors, o.flavor.c_str());
  if (!cJSON_IsObject(flavor)) {
    cJSON_DeleteItemFromObjectCaseSensitive(flavors, o.flavor.c_str());
    if (!(flavor = cJSON_AddObjectToObject(flavors, o.flavor.c_str()))) throw std::bad_alloc();
  }
  cJSON* platforms = cJSON_GetObjectItemCaseSensitive(flavor, "platforms");
  if (!cJSON_IsObject(platforms)) {
    cJSON_DeleteItemFromObjectCaseSensitive(flavor, "platforms");
    if (!(platforms = cJSON_AddObjectToObject(flavor, "platforms"))) throw std::bad_alloc();
  }
  // Any earlier entry for this flavor and platform is removed, so the new one is the only entry.
  cJSON_DeleteItemFromObjectCaseSensitive(platforms, o.platform.c_str());
  cJSON_AddItemToObject(platforms, o.platform.c_str(), entry.release());

  // Judged only on launcher problems, and with no manifest text the manifest check is skipped.
  if (!write_pointer(ws, doc.get(), "", true, err)) return false;
  say(o.notice, std::string(kPointerPath) + ": launcher release " + o.version + " for " + o.flavor + "/" + o.platform);
  return true;
} catch (const std::bad_alloc&) {
  *err = "out of memory";
  return false;
}

}  // namespace kex::publisher
