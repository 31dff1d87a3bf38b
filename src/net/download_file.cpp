#include "net/download_file.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/scoped_generic.h"
#include "net/http.h"
#include "net/rate_floor.h"
#include "net/rate_limit.h"

namespace kex {
namespace {

constexpr size_t kTempPathLimit = 2048;  // a temporary path must be shorter than this
constexpr char kDefaultSuffix[] = ".pending";
// Blocks reach the file through a stdio buffer of this size: TLS hands over 16 KiB records,
// and the disk sees large writes instead of many small ones.
constexpr size_t kWriteBuffer = 128 * 1024;
constexpr int64_t kProgressIntervalMs = 60;
constexpr int64_t kSlowCheckMinBytes = 524288;  // files this small are never judged slow

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool flag_set(const int32_t* flag) {
  return flag != nullptr &&
         std::atomic_ref<int32_t>(const_cast<int32_t&>(*flag)).load(std::memory_order_relaxed) != 0;
}

bool flag_set(const std::atomic<int32_t>* flag) {
  return flag != nullptr && flag->load(std::memory_order_relaxed) != 0;
}

// Reads a run of decimal digits; false when there is none or it would not fit.
bool take_number(std::string_view* s, int64_t* out) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9') {
    if (n == 18) return false;
    v = v * 10 + ((*s)[n] - '0');
    ++n;
  }
  if (n == 0) return false;
  s->remove_prefix(n);
  *out = v;
  return true;
}

bool take_char(std::string_view* s, char c) {
  if (s->empty() || s->front() != c) return false;
  s->remove_prefix(1);
  return true;
}

// "bytes <first>-<last>/<total>" with all three numbers present. "*" for the total, a
// missing part, a range that the total cannot hold, or anything after it fails.
bool parse_content_range(std::string_view v, int64_t* first, int64_t* last, int64_t* total) {
  static constexpr std::string_view kUnit = "bytes";
  if (v.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  v.remove_prefix(kUnit.size());
  if (!take_char(&v, ' ')) return false;
  while (take_char(&v, ' ')) {
  }
  if (!take_number(&v, first) || !take_char(&v, '-') || !take_number(&v, last) ||
      !take_char(&v, '/') || !take_number(&v, total)) {
    return false;
  }
  if (*first > *last || *total <= *last) return false;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v.empty();
}

struct FileCloser {
  using value_type = std::FILE*;
  static value_type invalid() { return nullptr; }
  static void close(value_type f) { std::fclose(f); }
};

// Streams one answer into the temporary file, checking the head first. Any refusal ends
// the transfer with `code` set; code 0 after the transfer means the body was taken whole.
class FileSink final : public HttpSink {
 public:
  struct Setup {
    const char* temp = nullptr;
    int64_t length = 0;         // L
    int64_t resumeOffset = 0;   // R at the request
    int64_t askedFirst = 0;     // first byte asked for
    int64_t rangeEnd = -1;      // explicit end, or -1
    int64_t rangeStart = 0;
    bool hash = false;          // computeSha256 was asked for
    bool acceptGzip = false;
    bool slowCheck = false;
    RateFloor floor = RATE_FLOOR_DOWNLOAD;  // with slowCheck
    ByteProgressFn progress = nullptr;
    void* progressData = nullptr;
    BytesWrittenFn written = nullptr;
    void* writtenData = nullptr;
    const int32_t* cancel = nullptr;
    const std::atomic<int32_t>* stop = nullptr;
  };

  explicit FileSink(const Setup& s) : s_(s), have_(s.resumeOffset), slow_(s.floor) {}

  int32_t code = 0;
  int64_t resource_length = -1;
  bool decoded = false;

  bool on_head(const HttpHead& head) override {
    const bool explicit_range = s_.rangeEnd >= 0;
    decoded = head.decoded;
    if (s_.acceptGzip && (head.status == 200 || head.status == 206)) {
      // Only a whole body decodes to the resource's bytes: a compressed range would be
      // written at a plain offset.
      const bool encoded = !head.contentEncoding.empty() && !ascii_iequals(head.contentEncoding, "identity");
      if ((encoded && !head.decoded) || (head.decoded && head.status != 200)) return refuse(DL_ENCODED_BODY);
    }
    if (head.status == 200) {
      resource_length = head.decoded ? -1 : head.contentLength;
      if (explicit_range) return refuse(DL_RANGE_IGNORED);
      have_ = 0;  // the whole resource follows: rewrite from the start
    } else if (head.status == 206) {
      int64_t first = 0, last = 0, total = 0;
      if (!parse_content_range(head.contentRange, &first, &last, &total) || first != s_.askedFirst) {
        return refuse(DL_BAD_CONTENT_RANGE);
      }
      resource_length = total;
      if (explicit_range) {
        if (last != s_.rangeEnd) return refuse(DL_BAD_CONTENT_RANGE);
      } else if (last != s_.rangeStart + s_.length - 1 || total != s_.rangeStart + s_.length) {
        return refuse(DL_BAD_CONTENT_RANGE);
      }
    } else {
      return refuse(static_cast<int32_t>(head.status));
    }
    // Checked before the file is opened, so that a rewrite from the start does not empty a
    // resumable copy just before stopping.
    if (stopped()) return refuse(DL_STOPPED);

    // A fresh copy starts as a new file: whatever sits under the name (a link, say) is
    // removed rather than written through.
    if (have_ == 0) fs_remove_file(s_.temp);
    file_.reset(fs_open(s_.temp, have_ > 0 ? "ab" : "wbx"));
    if (!file_) return refuse(DL_OPEN_FAILED);
    // The buffer is ours: given none, the C library keeps its own small one whatever size
    // is asked for, and every record becomes two writes.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kWriteBuffer);
    std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kWriteBuffer);
    hashing_ = s_.hash && have_ == 0;
    if (hashing_) sha256_init(&hash_);
    t0_ = now_ms();
    last_report_ = t0_ - kProgressIntervalMs;  // the first block is always reported
    slow_.start(rate_limit_unthrottled_ms(t0_));
    return true;
  }

  bool on_body(const void* data, size_t n) override {
    if (flag_set(s_.stop)) return refuse(DL_STOPPED);
    const int64_t block = static_cast<int64_t>(n);
    if (block > s_.length - have_) return refuse(DL_WRITE_FAILED);
    if (hashing_) sha256_update(&hash_, data, n);
    if (std::fwrite(data, 1, n, file_.get()) != n) return refuse(DL_WRITE_FAILED);
    have_ += block;
    received_ += block;
    if (s_.written) s_.written(block, s_.writtenData);

    const int64_t now = now_ms();
    if (s_.progress && (now - last_report_ > kProgressIntervalMs - 1 || have_ == s_.length)) {
      const double seconds = static_cast<double>(now - t0_) / 1000.0;
      const double speed = seconds > 0.0 ? static_cast<double>(received_) / seconds : 0.0;
      s_.progress(have_, s_.length, speed, s_.progressData);
      last_report_ = now;
    }
    if (s_.slowCheck && slow_.too_slow(rate_limit_unthrottled_ms(now), received_)) return refuse(DL_TOO_SLOW);
    if (flag_set(s_.cancel)) return refuse(DL_STOPPED);
    return true;
  }

  bool stopped() const { return flag_set(s_.cancel) || flag_set(s_.stop); }
  bool file_open() const { return static_cast<bool>(file_); }
  int64_t have() const { return have_; }

  // Flushes and closes the file; false when either failed.
  bool close_file() {
    if (!file_) return true;
    std::FILE* f = file_.release();
    const bool flushed = std::fflush(f) == 0;
    return std::fclose(f) == 0 && flushed;
  }

  void finish_hash(char* out) {
    if (hashing_) sha256_final_hex(&hash_, out);
  }

 private:
  bool refuse(int32_t c) {
    code = c;
    return false;
  }

  Setup s_;
  std::unique_ptr<char[]> buffer_;  // the file's stdio buffer; outlives file_
  ScopedGeneric<FileCloser> file_;
  int64_t have_;          // R: bytes in the temporary file
  int64_t received_ = 0;  // bytes received by this call
  bool hashing_ = false;
  Sha256Context hash_{};
  int64_t t0_ = 0;
  int64_t last_report_ = 0;
  RateWindow slow_;
};

int32_t run_download(const char* url, const char* dest, int64_t length, ByteProgressFn progress,
                     void* progress_data, const int32_t* cancel, DownloadOptions* o) {
  const char* suffix = o->tempSuffix != nullptr && o->tempSuffix[0] != '\0' ? o->tempSuffix : kDefaultSuffix;
  const bool resumable = std::strcmp(suffix, kDefaultSuffix) == 0;
  o->sha256Out[0] = '\0';
  o->resourceLength = -1;
  if (dest == nullptr || length <= 0) return DL_BAD_REQUEST;
  const size_t dest_len = std::strlen(dest);
  const size_t suffix_len = std::strlen(suffix);
  if (dest_len + suffix_len >= kTempPathLimit) return DL_BAD_REQUEST;
  std::string temp;
  temp.reserve(dest_len + suffix_len);
  temp.append(dest, dest_len).append(suffix, suffix_len);

  int64_t resume = 0;
  if (resumable) {
    const int64_t have = fs_file_size(temp.c_str());
    if (have == length) {
      if (o->leaveInTemp) return DL_OK;
      return fs_replace_file(temp.c_str(), dest) ? DL_OK : DL_RENAME_FAILED;
    }
    if (have >= 0 && have < length) resume = have;
  } else {
    fs_remove_file(temp.c_str());
  }
  // A throw-away copy never outlives a failure.
  auto discard = [&] {
    if (!resumable) fs_remove_file(temp.c_str());
  };

  FileSink::Setup setup;
  setup.temp = temp.c_str();
  setup.length = length;
  setup.resumeOffset = resume;
  setup.askedFirst = o->rangeStart + resume;
  setup.rangeEnd = o->rangeEnd;
  setup.rangeStart = o->rangeStart;
  setup.hash = o->computeSha256 != 0;
  setup.acceptGzip = o->acceptGzip != 0;
  // Only a request for the whole resource from its first byte may come compressed.
  const bool gzip = setup.acceptGzip && setup.askedFirst == 0 && o->rangeEnd < 0;
  setup.slowCheck = o->rateFloor != nullptr || (o->abortIfSlow != 0 && length > kSlowCheckMinBytes);
  if (o->rateFloor != nullptr) setup.floor = *o->rateFloor;
  setup.progress = progress;
  setup.progressData = progress_data;
  setup.written = o->onBytesWritten;
  setup.writtenData = o->onBytesWrittenData;
  setup.cancel = cancel;
  setup.stop = o->stopFlag;
  FileSink sink(setup);

  HttpResult r;
  const RateLimitCancelScope limit_wait(cancel, o->stopFlag);
  try {
    r = http_request(HttpVerb::kGet, url, setup.askedFirst, o->rangeEnd, HttpTimeouts::kLong, &sink,
                     o->headDeadline, gzip ? HttpEncoding::kGzip : HttpEncoding::kIdentity);
  } catch (const std::bad_alloc&) {
    // The transport ran out of memory mid-exchange: a broken transfer like any other.
    r.outcome = HttpOutcome::kBodyFailed;
  }
  o->resourceLength = sink.resource_length;
  o->decoded = sink.decoded ? 1 : 0;
  int32_t result = sink.code;
  if (result == 0) {
    switch (r.outcome) {
      case HttpOutcome::kUrlRejected:
      case HttpOutcome::kNoResponse:
        result = DL_NO_RESPONSE;
        break;
      case HttpOutcome::kCompleted:
        break;  // the body ended; judged below
      default:
        result = DL_READ_FAILED;
        break;
    }
  }
  if (!sink.close_file()) result = DL_WRITE_FAILED;

  if (result == 0 && sink.have() < length) {
    // A decoded body that ended whole is the server's whole document: it is another one.
    if (!sink.decoded) {
      result = DL_READ_FAILED;
    } else {
      fs_remove_file(temp.c_str());
      http_drop_connection();
      return DL_SIZE_MISMATCH;
    }
  }
  if (result != 0) {
    discard();
    if (result != DL_NO_RESPONSE && result != DL_STOPPED) http_drop_connection();
    return result;
  }
  if (!fs_size_equals(temp.c_str(), length)) {
    fs_remove_file(temp.c_str());
    http_drop_connection();
    return DL_SIZE_MISMATCH;
  }
  sink.finish_hash(o->sha256Out);
  if (o->leaveInTemp) return DL_OK;
  if (!fs_replace_file(temp.c_str(), dest)) {
    discard();
    o->sha256Out[0] = '\0';
    http_drop_connection();
    return DL_RENAME_FAILED;
  }
  return DL_OK;
}

}  // namespace

int32_t download_to_file(const char* url, const char* dest, int64_t expectedLength,
                         ByteProgressFn progress, void* progressData, const int32_t* cancelFlag,
                         DownloadOptions* options) {
  DownloadOptions defaults;
  DownloadOptions* o = options != nullptr ? options : &defaults;
  try {
    return run_download(url, dest, expectedLength, progress, progressData, cancelFlag, o);
  } catch (const std::bad_alloc&) {
    // Only building the temporary name allocates outside the transfer; nothing was sent.
    o->sha256Out[0] = '\0';
    return DL_NO_RESPONSE;
  }
}

}  // namespace kex
