// The parallel download of a list of files from the update channel.
//
// download_files resumes whatever earlier runs left on disk (complete or partial
// ".pending" files, part files, and the whole-file ".pending" of a file that is split this
// time), splits large files into 4 MiB byte ranges when the server supports ranges, and
// runs 1 to 12 worker threads that pull units from a shared queue.
// Idle workers start a hedged duplicate of a large unit that has been running for more
// than eight seconds and is less than three quarters done. The calling thread reports
// aggregate progress (stage 2) every 80 ms until every worker has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/sha256.h"
#include "net/progress_callback.h"
#include "session/update_session.h"

namespace kex {

// One file to fetch. download_files sorts the caller's array in place.
struct DownloadRequest {
  const char* remotePath = nullptr;  // channel-relative path; borrowed for the call
  std::string localPath;             // destination file; shorter than PATH_MAX_BYTES
  int64_t size = 0;                  // exact length of the file
  char sha256[SHA256_HEX_SIZE] = {};  // expected digest (either case), or empty
  int32_t verify = 0;  // check the digest after the download when it is not empty
  // A chunk of a package. Its failure reads as a chunk failure whether or not its digest is
  // checked: the verify text is for the shared files themselves.
  int32_t packageChunk = 0;
  // The caller syncs the volume once before anything relies on localPath (and checks its
  // digest again when a later run finds it): the file is renamed into place without
  // flushing its directory, which for a thousand small files would be a thousand disk
  // flushes. Its bytes are not flushed here either way.
  int32_t syncLater = 0;
  // When >= 0, localPath receives only the bytes [remoteOffset, remoteOffset + size) of
  // remotePath, fetched as one byte range and never as the whole remote file. The digest,
  // when given, is that of these bytes and is always checked. The ".pending" copy is
  // resumed like any other, so a localPath must keep naming the same range across runs.
  int64_t remoteOffset = -1;
  // For an offset request: its range failure (see rangeFailed) ends only this request, not
  // the call, so the caller can fetch those bytes another way.
  int32_t rangeOptional = 0;
  // Out, for offset requests: set to 1 when the server cannot serve the range: the range
  // probe of its path class said no ranges, or an answer came as 200 (whole resource), as
  // 416, or with a Content-Range other than the one asked for. Such a request fails at once,
  // without retries on other hosts and without reading a body; its ".pending" copy goes.
  int32_t rangeFailed = 0;
};

// Fetches every request to its localPath. bytesBefore/bytesTotal and filesBefore/filesTotal
// are the figures of the whole operation, for the progress reports; stageText labels them
// ("<stageText> (<files done>/<filesTotal>)…"). progress may be null.
//
// Returns 1 when every file is complete (and verified where asked), 0 with a message in err
// otherwise: the first error any worker recorded, or "下载已取消，可重试继续" when the
// session's cancel request stopped it. Files finished before a failure stay in place and
// ".pending" and part files stay for the next run.
//
// Offset requests whose range cannot be served have rangeFailed set whatever the result.
// Without rangeOptional such a request fails the call ("下载源不支持分段下载（状态 %d）",
// the status -14 for an answer or probe without ranges, -5 for another Content-Range, or
// 416). With rangeOptional it does not: the call returns 1 once every other request is
// complete, and the caller falls back for exactly the requests marked rangeFailed (their
// localPath is then absent). Every other failure of an offset request ends the call as
// for any request. Offset requests are never split into parts; large ones are hedged
// like any large unit.
//
// Runs on the calling thread and blocks until all of its workers have ended. Each worker
// releases its HTTP state before it returns. The calling thread's own HTTP connection is
// used for the range probes.
int download_files(UpdateSession* session, DownloadRequest* requests, int32_t count, int64_t bytesBefore,
                   int64_t bytesTotal, int32_t filesBefore, int32_t filesTotal, const char* stageText,
                   ProgressCallback progress, void* userData, char* err, size_t errSize);

// The key under which range support is probed once for many files: the path's class
// ("simple/releases/", "simple/assets/", "simple/launcher/", else its first segment) and
// its lower-cased extension, joined by "|". Exposed for tests.
std::string download_probe_key(const char* remotePath);

}  // namespace kex
