// The shared-files manifest as a file of the download cache.
//
// The channel pointer gives the manifest's exact length and digest before it is fetched,
// so it is fetched like any other download: resumably, into the cache directory, under a
// name that carries its digest ("simple-manifest-<sha256>.json"). An attempt that breaks
// off leaves its ".pending" copy and the next one (the next host, or the next run)
// continues where it stopped; a finished copy is used again without a request as long as
// its digest holds. The name keeps the bytes of one manifest from being resumed into
// another, and lies outside every name the package clean-ups look at.
//
// A first request asks for the document gzip-compressed (hosts that keep a compressed copy
// send that); the cache holds the decoded bytes, so a resumed request asks for the plain
// bytes from where they stop, and the announced length and digest are checked on the
// decoded document. A compressed copy that decodes to anything else costs one more round
// in plain bytes.
#pragma once

#include <string>

#include "fs/fs.h"
#include "session/update_session.h"

namespace kex {

// "simple-manifest-<sha256>.json" for the manifest the pointer announces.
std::string manifest_cache_name(const ChannelPointer& channel);

// Makes the announced manifest complete and verified in cacheDir and gives its bytes in
// *body (a view of the cached file, which the launcher lock keeps as it is).
// Hosts are asked in the order of s->baseUrls; one that fails the transfer hands over to
// the next, one that answers with another length ends the fetch ("下载共享资源清单失败"),
// and bytes that do not have the announced digest are deleted ("共享资源清单校验失败").
// Manifests of other releases in cacheDir are deleted first. Returns null on success, or
// the message. Blocking; any thread that may make requests.
const char* manifest_fetch(const UpdateSession* s, const std::string& cacheDir, FsFileView* body);

// Deletes every cached manifest and partial one in cacheDir except those of the name keep
// (which may be empty: then all go). Failures are ignored.
void manifest_cache_remove_except(const std::string& cacheDir, const std::string& keep);

}  // namespace kex
