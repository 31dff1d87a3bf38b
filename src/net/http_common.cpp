// The request helpers that only need http_request, shared by every transport.
#include <chrono>
#include <cstdint>
#include <new>

#include "net/http.h"
#include "net/rate_limit.h"

namespace kex {
namespace {

// The WinHTTP side reads Accept-Ranges into a fixed 128-character buffer and treats a
// value that does not fit as absent; both sides must give the same answer.
constexpr size_t kLongestAcceptRanges = 127;

bool contains_bytes_token(const std::string& value) {
  static const char kWord[] = "bytes";
  const size_t word = sizeof(kWord) - 1;
  for (size_t i = 0; i + word <= value.size(); ++i) {
    size_t k = 0;
    while (k < word) {
      char c = value[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[k]) break;
      ++k;
    }
    if (k == word) return true;
  }
  return false;
}

class ProbeSink final : public HttpSink {
 public:
  bool supported = false;

  bool on_head(const HttpHead& head) override {
    supported = head.status == 200 && head.acceptRanges.size() <= kLongestAcceptRanges &&
                contains_bytes_token(head.acceptRanges);
    return true;
  }
  bool on_body(const void*, size_t) override { return true; }
};

class DocumentSink final : public HttpSink {
 public:
  DocumentSink(std::string* body, const HttpDocumentLimits& limits)
      : body_(body), ceiling_(limits.ceiling), rate_(limits.rateFloor) {}

  // Set when the sink itself stopped the body.
  int32_t stop_code = 0;

  bool on_head(const HttpHead& head) override {
    if (head.status != 200) return false;
    // Room for the announced length at once: growing by doubling would hold up to twice a
    // large document (and three times while it moves). A length past the ceiling is
    // refused by the body anyway.
    if (head.contentLength > 0 && static_cast<uint64_t>(head.contentLength) < ceiling_) {
      try {
        body_->reserve(static_cast<size_t>(head.contentLength));
      } catch (const std::bad_alloc&) {
        stop_code = -2;
        return false;
      }
    }
    rate_.start(rate_limit_unthrottled_ms(now_ms()));
    return true;
  }

  bool on_body(const void* data, size_t n) override {
    const size_t room = ceiling_ - body_->size();
    if (n >= room) {
      // Reaching the ceiling is enough to know the document is too large; the rest of it
      // is never read.
      stop_code = -3;
      return false;
    }
    try {
      body_->append(static_cast<const char*>(data), n);
    } catch (const std::bad_alloc&) {
      stop_code = -2;
      return false;
    }
    if (rate_.too_slow(rate_limit_unthrottled_ms(now_ms()), static_cast<int64_t>(body_->size()))) {
      stop_code = -4;  // a trickle is a body that broke off
      return false;
    }
    return true;
  }

 private:
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::string* body_;
  size_t ceiling_;
  RateWindow rate_;
};

}  // namespace

RangeProbe http_probe_ranges(const char* url) {
  ProbeSink sink;
  HttpResult r = http_request(HttpVerb::kHead, url, 0, -1, HttpTimeouts::kShort, &sink);
  if (r.outcome == HttpOutcome::kCompleted) return sink.supported ? RangeProbe::kSupported : RangeProbe::kUnsupported;
  // A status line came back: the server answered, just not with a usable 200.
  if (r.status != 0) return RangeProbe::kUnsupported;
  return RangeProbe::kNoAnswer;
}

bool http_probe_range_support(const char* url) { return http_probe_ranges(url) == RangeProbe::kSupported; }

int32_t http_get_to_memory(const char* url, std::string* body, const HttpDocumentLimits& limits) {
  body->clear();
  int32_t code;
  try {
    DocumentSink sink(body, limits);
    HttpResult r = http_request(HttpVerb::kGet, url, 0, -1, HttpTimeouts::kLong, &sink, limits.headDeadline);
    switch (r.outcome) {
      case HttpOutcome::kCompleted:
        code = static_cast<int32_t>(r.status);
        break;
      case HttpOutcome::kStoppedAfterHead:  // a status other than 200, or no room for the body
        code = sink.stop_code != 0 ? sink.stop_code : static_cast<int32_t>(r.status);
        break;
      case HttpOutcome::kStoppedInBody:
        code = sink.stop_code;
        // The rest of the body is still on its way; the connection is of no further use.
        http_drop_connection();
        break;
      case HttpOutcome::kBodyFailed:
        code = -4;
        break;
      case HttpOutcome::kUrlRejected:
      case HttpOutcome::kNoResponse:
      default:
        code = -1;
        break;
    }
  } catch (const std::bad_alloc&) {
    code = -2;
  }
  if (code != 200) {
    body->clear();
    body->shrink_to_fit();
  }
  return code;
}

}  // namespace kex
