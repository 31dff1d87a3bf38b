// The resumable download of one URL, or one byte range of it, into a file of known length.
//
// Bytes go to a temporary sibling of the destination ("<dest>.pending" unless the caller
// names another suffix) and reach the destination only by one rename once the length is
// exactly right. A ".pending" copy is resumable: it survives failures, cancellation and
// process exit, and the next call continues from its size. A copy under any other suffix
// is throw-away: it is deleted before the request and after every failure.
//
// Threads: any number of threads may download at once, each into its own temporary file
// and with its own HTTP connection (net/http.h). The cancel and stop flags may be set by
// other threads at any time; they are polled with atomic loads at the answer and after
// every block. The callbacks run on the downloading thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "fs/sha256.h"
#include "net/rate_floor.h"

namespace kex {

// Result codes of download_to_file. Any other value is the HTTP status of an answer that
// was neither 200 nor 206 (403, 404, 416...); the temporary file is then untouched.
enum DownloadResult : int32_t {
  DL_OK = 200,                // complete; see leaveInTemp for where the bytes are
  DL_NO_RESPONSE = -1,        // no answer at all; temporary file untouched
  DL_BAD_REQUEST = -2,        // temporary path too long or expected length <= 0; untouched
  DL_BAD_CONTENT_RANGE = -5,  // 206 without a usable Content-Range, or another range
  DL_OPEN_FAILED = -6,        // the temporary file could not be opened
  DL_READ_FAILED = -7,        // the body broke off, or ended before the expected length
  DL_WRITE_FAILED = -8,       // body past the expected length; write, flush or close failed
  DL_RENAME_FAILED = -9,      // moving the temporary file to the destination failed
  DL_SIZE_MISMATCH = -11,     // the finished temporary file has another size; it is deleted
  DL_DIGEST_MISMATCH = -12,   // not produced here: the attempts' verdict on a wrong digest
  DL_TOO_SLOW = -13,          // the rate stayed below 48 KiB/s (abortIfSlow), or the rateFloor
  DL_RANGE_IGNORED = -14,     // an explicit range was answered with the whole resource
  DL_ENCODED_BODY = -15,      // acceptGzip: a body still encoded (a range the server
                              // compressed); temporary file untouched
  DL_STOPPED = -100,          // the cancel flag or the stop flag was set
};
// For -5, -6, -7, -8, -9, -13 and -100 a resumable copy keeps what it has and a throw-away
// copy is deleted.

// bytesDone is the length of the temporary file (resumed bytes included), total the
// expected length, speed the bytes per second received by this call alone.
using ByteProgressFn = void (*)(int64_t bytesDone, int64_t total, double speed, void* userData);
// Called after every block written, with its size.
using BytesWrittenFn = void (*)(int64_t count, void* userData);

struct DownloadOptions {
  int64_t rangeStart = 0;   // offset in the remote resource of the first byte to fetch
  int64_t rangeEnd = -1;    // inclusive last byte; >= 0 makes the request an explicit range
  int32_t abortIfSlow = 0;  // end with DL_TOO_SLOW when the rate stays low (files > 512 KiB)
  // Hash the bytes as they are written. Only a download that starts from byte 0 is hashed;
  // for a resumed one sha256Out stays empty and the caller hashes the finished file.
  int32_t computeSha256 = 0;
  char sha256Out[SHA256_HEX_SIZE] = {};  // emptied at the start; lowercase hex on success
  const char* tempSuffix = nullptr;      // nullptr or "" means ".pending" (resumable)
  int32_t leaveInTemp = 0;  // on success keep the bytes in the temporary file
  BytesWrittenFn onBytesWritten = nullptr;
  void* onBytesWrittenData = nullptr;
  const std::atomic<int32_t>* stopFlag = nullptr;  // non-zero stops like the cancel flag
  // A floor of its own (DL_TOO_SLOW below it), judged whatever the length; it takes the
  // place of abortIfSlow's. For documents, which must finish over slow links too.
  const RateFloor* rateFloor = nullptr;
  // When above zero, the head (with every redirect hop) must arrive within it: as
  // http_request's, it does not limit the body.
  std::chrono::milliseconds headDeadline{0};
  // Out: the length of the whole resource as the answer's head gave it (a 200's
  // Content-Length, a 206's Content-Range total), -1 when there was no such head. Lets a
  // caller that knows the resource's length tell a resource of another length from a
  // transfer that broke off.
  int64_t resourceLength = -1;
  // Compressed transfer, for a document whose length and digest are of its plain bytes. A
  // request for the whole resource from its first byte asks for gzip, and a gzip answer
  // is decoded into the file: expectedLength, the digest and the progress count decoded
  // bytes, a body that decodes to more stops (DL_WRITE_FAILED) and one that decodes to
  // less is DL_SIZE_MISMATCH. A resumed request asks for the plain bytes at the plain
  // offset; an answer whose body is still encoded is DL_ENCODED_BODY. The compressed
  // length is never taken for resourceLength.
  int32_t acceptGzip = 0;
  int32_t decoded = 0;  // out: the answer's body arrived gzip-encoded and was decoded
};

// Fetches url into dest, which must end up with exactly expectedLength bytes (the whole
// resource, or the size of the range asked for). progress may be null; cancelFlag may be
// null, otherwise it is read atomically (it is the session's cancel request). options may
// be null: then the whole resource is fetched into ".pending" and moved into place.
//
// With a resumable copy whose temporary file already holds expectedLength bytes, nothing is
// fetched: the file is moved into place (or left, with leaveInTemp) and DL_OK returned.
//
// Every failure after an answer arrived, except DL_STOPPED, drops the thread's connection
// so that a retry starts on a fresh one.
int32_t download_to_file(const char* url, const char* dest, int64_t expectedLength,
                         ByteProgressFn progress, void* progressData, const int32_t* cancelFlag,
                         DownloadOptions* options);

}  // namespace kex
