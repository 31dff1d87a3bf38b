// The download cache of packages: where chunks and zips live, fetching a package's missing
// chunks, and the clean-ups that keep the cache small.
//
// A package is published as a list of chunks that together make one zip. In a cache
// directory C, package N of channel version V and revision R uses these names:
//   zip                           C/simple-N-V-R.zip      (C/simple-N-V.zip without revision)
//   zip being joined              <zip>.pending
//   chunk with a digest D         C/simple-N-D.part       (content-addressed: reused across
//                                                          releases that publish it unchanged,
//                                                          and shared by the repeats of a chunk
//                                                          within a package; D in lower case)
//   chunk i without a digest      C/simple-N-V-R-%04d.part  (C/simple-N-V-%04d.part)
//   chunk being downloaded        <chunk>.pending
// A zip is complete when it has exactly the entry's bytes; a chunk when it has exactly the
// chunk's bytes. A chunk whose digest the channel publishes is verified when it is
// downloaded, so a complete chunk file under its digest name holds that content.
//
// The client update reads a package straight from its chunks; nothing joins them into
// the zip but package_assemble, for callers that want the one file. A complete zip left
// by an older run is still used as it is.
//
// All operations run on the calling thread; package_download starts download workers and
// has joined them before it returns. The callers keep two launchers off one cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/error_buffer.h"
#include "fs/parted_file.h"
#include "net/progress_callback.h"
#include "session/channel_pointer.h"
#include "session/update_session.h"

namespace kex {

inline constexpr size_t PACKAGE_NAME_BYTES = 64;    // names are at most 63 bytes
inline constexpr size_t PACKAGE_ZIP_PATH_BYTES = 4096;  // zip paths are below this

inline constexpr char PACKAGE_NAME_PLATFORM[] = "win-x64";
inline constexpr char PACKAGE_NAME_LAUNCHER[] = "launcher-win-x64";

// "shared" for a slot whose id is empty or "shared", else "shared-<id>". False when the
// name would not fit PACKAGE_NAME_BYTES.
bool package_name_for_slot(const SharedPackageSlot& slot, std::string* out);

// The zip's path in cacheDir. revision may be null or empty. False when the path would
// not be shorter than PACKAGE_ZIP_PATH_BYTES.
bool package_zip_path(std::string* out, const char* cacheDir, const char* name, const char* version,
                      const char* revision);

// The path of chunk number index (from 0). False when the path would not be shorter than
// PATH_MAX_BYTES.
bool package_chunk_path(std::string* out, const char* cacheDir, const char* name, const char* version,
                        const char* revision, const PackageChunk& chunk, uint32_t index);

// One package of one release, as a caller asks the cache for it. The pointers are
// borrowed for the call.
struct PackageRequest {
  const char* cacheDir = nullptr;
  const char* name = nullptr;      // a package name: "shared", "shared-<id>", "win-x64"...
  const char* version = nullptr;
  const char* revision = nullptr;  // may be null or empty
  const PackageEntry* entry = nullptr;
};

// Where one package's download stands in the whole operation, for the reports.
struct PackageProgress {
  int64_t bytesBefore = 0;  // bytes of the operation done before this package
  int64_t bytesTotal = 0;   // bytes of the whole operation
  ProgressSink sink;
};

// Makes the package complete in the cache and tells where its bytes are: in *out, the
// zip's path and the files that, read in order, are the zip. A complete zip is used as
// it is (its one file; no download, no report); a zip of another size is deleted. Else
// the parts are the chunk files in the entry's order: chunks already complete in the
// cache are not fetched again, the others are downloaded in parallel (verified when they
// carry a digest), each cache file once however often the package repeats its chunk.
// Reports stage 2 while downloading, then one stage 3 report, with the package counted
// done, once every chunk is there.
// Returns true, or false with a message in err and *out empty.
bool package_download(UpdateSession* session, const PackageRequest& request, const PackageProgress& progress,
                      PartedFile* out, const ErrorBuffer& err);

// The package as its chunk files in the cache, in the entry's order, named by its zip's
// path; nothing is read or fetched. False with a message when a path would be too long.
bool package_parts(const PackageRequest& request, PartedFile* out, const ErrorBuffer& err);

// Joins the entry's chunk files into zipPath through "<zipPath>.pending", for callers
// that need the zip as one file. Chunk files stay in the cache. Returns true, or false
// with a message in err and no ".pending" zip left.
bool package_assemble(const PackageRequest& request, const std::string& zipPath, const ErrorBuffer& err);

// Deletes the files that hold a package (a zip, or its chunk files), so that the next run
// fetches it afresh. Failures are ignored.
void cache_remove_package_files(const PartedFile& package);

// Every clean-up looks only at plain files whose names are valid UTF-8 and shorter than
// 1024 bytes; anything else in the cache directory is not the launcher's and stays.

// Deletes the chunk files of package name (and their ".pending" copies) whose digest is
// not one of entry's chunk digests: chunks of other releases, chunks named by index, and
// also chunks of longer package names that begin with "<name>-". Failures are ignored.
void cache_remove_stale_chunks(const char* cacheDir, const char* name, const PackageEntry& entry);

// Deletes every zip (and ".zip.pending") of package name. Failures are ignored.
void cache_remove_package_zips(const char* cacheDir, const char* name);

// Deletes every zip (and every ".zip.pending") in the cache whose name is not one of keep:
// the zips of other releases, and joins that never finished. Failures are ignored.
void cache_remove_zips_except(const char* cacheDir, const std::vector<std::string>& keep);

// For channels of schema 3 and 4: deletes every cached shared-package chunk and zip whose
// name does not belong to one of the channel's shared slots (all of them with schema 4).
// Failures are ignored.
void cache_remove_unlisted_shared(const char* cacheDir, const ChannelPointer& channel);

}  // namespace kex
