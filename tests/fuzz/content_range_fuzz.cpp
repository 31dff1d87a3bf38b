// libFuzzer target for the Content-Range check of a resumed or ranged download: the one
// header that decides at which offset a server's bytes land in a file.
//
// The real download code runs (net/download_file.cpp, from the instrumented kex_net); only
// the transport is replaced: the http_request below answers every request with a 206
// whose Content-Range is the input, then breaks off before the body. So each input is one
// verdict on one header, and the files on disk stay as they were.
//
// The first byte picks a request from the table of scenarios; the rest is the header
// value. Besides memory safety the target checks the verdict: a header may be accepted
// only when it names exactly the range that was asked for (read here with digit strings,
// so no arithmetic can wrap), and every input ends either as a refused range or as a
// body that broke off.
//
// Run: see tests/fuzz/CMakeLists.txt; seeds in tests/fuzz/content_range_seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fs/fs.h"
#include "net/download_file.h"
#include "net/http.h"
#include "fuzz_work_dir.h"

namespace {

struct Scenario {
  int64_t rangeStart;
  int64_t rangeEnd;  // -1: open-ended
  int64_t length;
  int64_t pending;   // bytes already in the resumable copy
};

// A whole file resumed after 1000 bytes, a part of a split file (explicit range), an
// open-ended part, a fresh whole file (no Range header at all) and a part whose numbers
// have the 18 digits the reader accepts at most.
constexpr Scenario kScenarios[] = {
    {0, -1, 5000, 1000},
    {1000, 1999, 1000, 0},
    {8388608, -1, 4096, 0},
    {0, -1, 1, 0},
    {999999999999990000, 999999999999999999, 10000, 0},
};
constexpr size_t kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

std::string_view g_header;
int64_t g_asked_start = -2;
int64_t g_asked_end = -2;

// One decimal number as its digits without leading zeros ("0" for zero).
bool take_digits(std::string_view* s, std::string* out) {
  size_t n = 0;
  while (n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9') ++n;
  if (n == 0) return false;
  std::string_view digits = s->substr(0, n);
  s->remove_prefix(n);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out->assign(digits);
  return true;
}

// "bytes" in any case, spaces, first "-" last "/" total, trailing blanks.
bool names_range(std::string_view v, std::string* first, std::string* last, std::string* total) {
  constexpr std::string_view kUnit = "bytes";
  if (v.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    if ((v[i] | 0x20) != kUnit[i]) return false;
  }
  v.remove_prefix(kUnit.size());
  if (v.empty() || v.front() != ' ') return false;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (!take_digits(&v, first) || v.empty() || v.front() != '-') return false;
  v.remove_prefix(1);
  if (!take_digits(&v, last) || v.empty() || v.front() != '/') return false;
  v.remove_prefix(1);
  if (!take_digits(&v, total)) return false;
  return v.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

namespace kex {

// The transport seam: the download asks, the input answers.
HttpResult http_request(HttpVerb, const char*, int64_t range_start, int64_t range_end, HttpTimeouts,
                        HttpSink* sink, std::chrono::milliseconds, HttpEncoding) {
  g_asked_start = range_start;
  g_asked_end = range_end;
  HttpHead head;
  head.status = 206;
  head.contentRange.assign(g_header);
  HttpResult r;
  r.status = 206;
  r.outcome = sink->on_head(head) ? HttpOutcome::kBodyFailed : HttpOutcome::kStoppedAfterHead;
  return r;
}

void http_drop_connection() {}

}  // namespace kex

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t index = data[0] % kScenarioCount;
  const Scenario& sc = kScenarios[index];
  g_header = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);

  // One destination per scenario, its resumable copy holding what the scenario says.
  const std::string dest = kex::test::fuzz_work_dir().sub("f" + std::to_string(index) + ".bin");
  const std::string pending = dest + ".pending";
  if (sc.pending > 0 && kex::fs_file_size(pending.c_str()) != sc.pending) {
    kex::test::write_text(pending, std::string(static_cast<size_t>(sc.pending), 'x'));
  }

  kex::DownloadOptions o;
  o.rangeStart = sc.rangeStart;
  o.rangeEnd = sc.rangeEnd;
  const int32_t r =
      kex::download_to_file("https://example.invalid/f.bin", dest.c_str(), sc.length, nullptr, nullptr, nullptr, &o);

  const int64_t asked_first = sc.rangeStart + sc.pending;
  if (g_asked_start != asked_first || g_asked_end != sc.rangeEnd) std::abort();
  if (r == kex::DL_BAD_CONTENT_RANGE) return 0;
  if (r != kex::DL_READ_FAILED) std::abort();  // accepted, then the body broke off

  std::string first, last, total;
  if (!names_range(g_header, &first, &last, &total)) std::abort();
  const int64_t want_last = sc.rangeEnd >= 0 ? sc.rangeEnd : sc.rangeStart + sc.length - 1;
  if (first != std::to_string(asked_first) || last != std::to_string(want_last)) std::abort();
  if (sc.rangeEnd < 0 && total != std::to_string(sc.rangeStart + sc.length)) std::abort();
  return 0;
}
