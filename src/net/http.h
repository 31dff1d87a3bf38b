// HTTP requests: every byte the launcher fetches from a download host comes through here.
//
// A request pushes its response into the caller's HttpSink: the head of the final response
// once, then the body in blocks as they arrive. Either callback can stop the transfer.
// This layer knows nothing of the channel's formats and writes no user-visible text; it
// reports what happened as an HttpResult (or a result code for the helpers below).
//
// Contract shared by all functions:
//  - Requests are synchronous. The sink is called only on the calling thread, only during
//    the call, and must outlive it. The caller keeps ownership of the sink.
//  - Every thread that makes requests has its own transport state and keeps at most one
//    connection open: consecutive requests of a thread to the same host and port reuse it,
//    a request to another host or port replaces it, and a failed exchange (kNoResponse or
//    kBodyFailed) drops it so that the next request opens a fresh one. Nothing is shared
//    between threads, so any number of threads may make requests at once without locks.
//  - HTTP/1.1 only. A request carries "Accept-Encoding: identity" and the body is
//    delivered exactly as sent, so byte offsets in a body are offsets in the resource;
//    the one exception is a request made with HttpEncoding::kGzip (see http_request).
//  - TLS certificates and host names are always verified (system store, plus the extra CA
//    file of http_set_extra_ca_file). Redirects are followed between http and https, never
//    from https down to http.
//  - Proxies come from the user's static settings of the platform; automatic proxy
//    discovery is never used.
//
// The libcurl side lives in http_curl.cpp, the WinHTTP side in http_winhttp.cpp. The
// helpers built on http_request (probe, document fetch) are portable: http_common.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/rate_floor.h"

namespace kex {

enum class HttpVerb { kGet, kHead };

// Short: 5 s to connect, 5 s without a byte. Long: 10 s to connect, 15 s without a byte.
// The receive limit is a stall limit, never a cap on the whole transfer: a slow body that
// keeps moving runs as long as it needs.
enum class HttpTimeouts { kShort, kLong };

// The parts of a response head that callers act on. Repeated headers are joined with ", ".
struct HttpHead {
  uint32_t status = 0;
  int64_t contentLength = -1;  // -1 when the header is absent or not a number
  std::string contentRange;    // empty when absent
  std::string acceptRanges;    // empty when absent
  std::string contentEncoding; // empty when absent
  // The body was sent gzip-encoded and reaches the sink decoded (kGzip requests only).
  // contentLength and contentRange then describe the encoded bytes, not the sink's.
  bool decoded = false;
};

// Receives one response. Returning false from either callback stops the transfer at that
// point; that is the caller's decision, reported as kStoppedAfterHead / kStoppedInBody and
// never as a network failure.
//
// A sink should not throw. If it does, the transfer is stopped, the thread's connection is
// dropped, and the exception propagates out of http_request.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // Called exactly once per request that got a final response, before any body block.
  // Interim (1xx) responses and redirects that are followed never reach the sink.
  virtual bool on_head(const HttpHead& head) = 0;
  // Called with each block of the body, n > 0, in order. Never called for HEAD.
  virtual bool on_body(const void* data, size_t n) = 0;
};

// What a request accepts as the encoding of the body.
//   kIdentity  "Accept-Encoding: identity"; the body is delivered exactly as sent.
//   kGzip      "Accept-Encoding: gzip", for a GET without a Range header (one with a
//              Range header, or a HEAD, is a kIdentity request: a range of a compressed
//              representation is no range of the resource). A body sent with
//              "Content-Encoding: gzip" (or "x-gzip") is decoded before it reaches the
//              sink and the head says so (HttpHead::decoded); a body that does not
//              decode to its end is kBodyFailed. A body in any other encoding is
//              delivered as sent, with its Content-Encoding in the head. Decoding holds one block at a time, so a sink
//              that stops a body decoding to more than it expects stops the inflating too.
//              Both sides decode with the same code (net/gzip_inflate.h).
enum class HttpEncoding { kIdentity, kGzip };

enum class HttpOutcome {
  kCompleted,         // on_head accepted the head and the body was read to its end
  kUrlRejected,       // the URL failed the checks of http_request; nothing was sent
  kNoResponse,        // connect, send or receive failed before a head was delivered
  kStoppedAfterHead,  // on_head returned false
  kStoppedInBody,     // on_body returned false
  kBodyFailed,        // the body broke off part-way: read error, stall, early close
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::kNoResponse;
  uint32_t status = 0;  // status of the head given to on_head; 0 when none was
};

// Sends one request and streams the response into sink.
//
// url: absolute UTF-8 URL. It is rejected (kUrlRejected, no network activity) unless it is
// strict UTF-8, its scheme is http or https, its host has at most 255 characters and its
// path plus query (the request target, "?" included) at most 2046. User information in the
// URL is ignored and never sent. The port is the URL's, or the scheme's default.
//
// Range header, first matching row wins:
//   range_end >= 0      "Range: bytes=<range_start>-<range_end>"
//   range_start <= 0    none
//   otherwise           "Range: bytes=<range_start>-"
//
// A redirect that is not followed because it leads from https to http (or to another
// scheme) is itself the response: its head goes to the sink and its body is not read.
// Too many redirects in a row is kNoResponse.
//
// head_deadline: when above zero, the head that reaches the sink must arrive within it,
// however steadily bytes come (connect, every redirect hop and the head itself); one that
// runs out is kNoResponse. It never limits the body: a body that keeps moving runs as long
// as it needs, and the sink judges its rate if it cares to.
//
// encoding: see HttpEncoding.
//
// REQUIRES: sink != nullptr.
HttpResult http_request(HttpVerb verb, const char* url, int64_t range_start, int64_t range_end,
                        HttpTimeouts timeouts, HttpSink* sink,
                        std::chrono::milliseconds head_deadline = std::chrono::milliseconds::zero(),
                        HttpEncoding encoding = HttpEncoding::kIdentity);

// Closes the calling thread's connection; its next request opens a fresh one. For callers
// that find an exchange unusable although the transport completed it (a wrong
// Content-Range, a body past the expected length), so that a retry does not reuse it.
void http_drop_connection();

// Closes the calling thread's connection and releases all of its transport state. Worker
// threads call it before they return; the state is rebuilt by the thread's next request.
void http_release_thread_handles();

// HEAD with short timeouts. True only for status 200 with an Accept-Ranges value that
// contains "bytes" in any letter case.
bool http_probe_range_support(const char* url);

// The same, telling a server that answered without range support from one that did not
// answer at all (no connection, a timeout): the latter says nothing about the server.
enum class RangeProbe { kSupported, kUnsupported, kNoAnswer };
RangeProbe http_probe_ranges(const char* url);

// Largest document http_get_to_memory accepts by default is one byte less than this.
inline constexpr size_t HTTP_DOCUMENT_CEILING = 33554432;  // 32 MiB

// Longest a document fetch may wait for its head, redirects included. The stall limits
// alone would let a server that sends a header line every few seconds hold it for ever; the
// body has a rate floor instead (RATE_FLOOR_DOCUMENT), so a slow but steady link finishes.
inline constexpr std::chrono::milliseconds HTTP_DOCUMENT_HEAD_DEADLINE{60000};

struct HttpDocumentLimits {
  size_t ceiling = HTTP_DOCUMENT_CEILING;  // a body of this many bytes or more is -3
  std::chrono::milliseconds headDeadline = HTTP_DOCUMENT_HEAD_DEADLINE;  // as http_request's
  RateFloor rateFloor = RATE_FLOOR_DOCUMENT;  // the body's lowest rate
};

// Fetches a small document whole (GET, long timeouts, the limits' head deadline and rate
// floor). Result codes:
//   200   *body holds the whole body
//   -1    no response: URL rejected, connect/send/receive failed, status unreadable, or the
//         head deadline passed
//   -2    allocating the body failed
//   -3    the body reached the limits' ceiling (reading stops there)
//   -4    the body broke off part-way, or its rate fell below the floor
//   other the server's status, which was not 200; the body is not read
// On every result but 200 *body is empty. The body is not compared with Content-Length;
// callers validate the document.
// REQUIRES: body != nullptr.
int32_t http_get_to_memory(const char* url, std::string* body, const HttpDocumentLimits& limits = {});

// Adds the certificates of a PEM file to the trusted system store for every later TLS
// connection (the store is extended, not replaced). nullptr or "" means none. If the file
// cannot be loaded, TLS connections fail instead of silently trusting less than intended.
// REQUIRES: called at start-up, before any thread makes requests.
void http_set_extra_ca_file(const char* path);

}  // namespace kex
