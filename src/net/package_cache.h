// The download cache of packages: where chunks and zips live, fetching a package's missing
// chunks, joining them into the zip, and the clean-ups that keep the cache small.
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
// All operations run on the calling thread; package_download starts download workers and
// has joined them before it returns. The callers keep two launchers off one cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Makes the package's zip complete in cacheDir and puts its path in *zipPathOut. A complete
// zip is used as it is (no download, no report); a zip of another size is deleted. Chunks
// already complete in the cache are not fetched again; the others are downloaded in
// parallel (verified when they carry a digest), each cache file once however often the
// package repeats its chunk, then the zip is joined from all chunks.
// bytesBefore and bytesTotal are the figures of the whole update, for the reports (stage 2
// while downloading, one stage 3 report before joining).
// Returns 1, or 0 with a message in err.
int package_download(UpdateSession* session, const char* cacheDir, const char* name, const char* version,
                     const char* revision, const PackageEntry& entry, int64_t bytesBefore, int64_t bytesTotal,
                     ProgressCallback progress, void* userData, std::string* zipPathOut, char* err,
                     size_t errSize);

// Joins the entry's chunk files into zipPath through "<zipPath>.pending". Chunk files stay
// in the cache. Returns 1, or 0 with a message in err and no ".pending" zip left.
int package_assemble(const char* cacheDir, const char* name, const char* version, const char* revision,
                     const PackageEntry& entry, const char* zipPath, char* err, size_t errSize);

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
