// The WinHTTP client against a scripted local server: what it sends, what it accepts, how it
// keeps and drops connections, how it follows redirects, and how each kind of failure is
// reported.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http.h"
#include "support/fault_server.h"
#include "support/gzip_text.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::FaultRoute;
using test::FaultServer;

// Bytes that differ from block to block, so a lost or repeated block shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Records what a request delivered. Can stop at the head, or at the block that brings the
// body to stop_at_bytes.
class RecordingSink : public HttpSink {
 public:
  bool stop_at_head = false;
  int64_t stop_at_bytes = -1;

  int heads = 0;
  HttpHead head;
  std::string body;
  int calls_after_stop = 0;

  bool on_head(const HttpHead& h) override {
    if (stopped_) ++calls_after_stop;
    ++heads;
    head = h;
    if (stop_at_head) stopped_ = true;
    return !stop_at_head;
  }
  bool on_body(const void* data, size_t n) override {
    if (stopped_) ++calls_after_stop;
    body.append(static_cast<const char*>(data), n);
    if (stop_at_bytes >= 0 && body.size() >= static_cast<size_t>(stop_at_bytes)) {
      stopped_ = true;
      return false;
    }
    return true;
  }

 private:
  bool stopped_ = false;
};

// Wine's WinHTTP differs from Windows' in a few ways that some checks below depend on;
// those checks are skipped under Wine, and only them.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Answers every connection at once with a plain HTTP response and closes it: what a client
// that expects a TLS handshake gets from a server that does not speak TLS.
class PlainAnswerServer {
 public:
  PlainAnswerServer() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      for (;;) {
        SOCKET s = accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        ++accepted_;
        send(s, kAnswer, sizeof kAnswer - 1, 0);
        closesocket(s);
      }
    });
  }
  ~PlainAnswerServer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  int accepted() const { return accepted_.load(); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

HttpResult get(const std::string& url, HttpSink* sink, int64_t start = 0, int64_t end = -1) {
  return http_request(HttpVerb::kGet, url.c_str(), start, end, HttpTimeouts::kShort, sink);
}

TEST(HttpWinhttpTest, UrlsAreCheckedBeforeAnyConnection) {
  FaultServer server;
  const std::string port = std::to_string(server.port());
  const std::string origin = "http://127.0.0.1:" + port;
  const std::string query_path = "/" + std::string(1000, 'p');
  std::string letters;  // 2045 two-byte letters: 4090 bytes, 2045 characters
  for (int i = 0; i < 2045; ++i) letters += "\xC3\xA9";
  std::string encoded_letters;
  for (int i = 0; i < 2045; ++i) encoded_letters += "%C3%A9";
  struct Row {
    const char* name;
    std::string url;
    std::string target;  // what the server must receive; empty: the URL is rejected
  };
  const Row rows[] = {
      {"path of 2046", origin + "/" + std::string(2045, 'p'), "/" + std::string(2045, 'p')},
      {"path of 2047", origin + "/" + std::string(2046, 'p'), ""},
      {"path and query of 2046", origin + query_path + "?" + std::string(1044, 'q'),
       query_path + "?" + std::string(1044, 'q')},
      {"path and query of 2047", origin + query_path + "?" + std::string(1045, 'q'), ""},
      {"fragment is not sent", origin + "/frag?a=1#part", "/frag?a=1"},
      {"non-ASCII counts characters", origin + "/" + letters, "/" + encoded_letters},
      {"non-ASCII past the limit", origin + "/" + letters + "e", ""},
      {"host of 256", "http://" + std::string(252, 'h') + ".com/h", ""},
      {"ftp scheme", "ftp://127.0.0.1:" + port + "/f", ""},
      {"file scheme", "file:///C:/windows/win.ini", ""},
      {"no scheme", "127.0.0.1:" + port + "/n", ""},
      {"no host", "http:///n", ""},
      {"invalid UTF-8", origin + "/bad\xC3\x28", ""},
      {"surrogate in UTF-8", origin + "/bad\xED\xA0\x80", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int connections = server.connections();
    RecordingSink sink;
    HttpResult r = get(row.url, &sink);
    if (row.target.empty()) {
      EXPECT_EQ(HttpOutcome::kUrlRejected, r.outcome);
      EXPECT_EQ(0, sink.heads);
      EXPECT_EQ(connections, server.connections());
    } else {
      EXPECT_EQ(HttpOutcome::kCompleted, r.outcome);
      EXPECT_EQ(404u, r.status);  // no route: the request reached the server
      const std::string path = row.target.substr(0, row.target.find('?'));
      ASSERT_TRUE(server.last_request(path).has_value());
      EXPECT_EQ(row.target, server.last_request(path)->target);
    }
  }
  // A host of 255 characters passes the check; this one resolves nowhere, so the request
  // fails on the network instead.
  RecordingSink sink;
  EXPECT_EQ(HttpOutcome::kNoResponse,
            get("http://" + std::string(247, 'h') + ".invalid/h", &sink).outcome);
}

TEST(HttpWinhttpTest, CredentialsInTheUrlAreNotSent) {
  FaultServer server;
  server.set_route("/doc", {.status = 401, .body = "x",
                            .headers = {{"WWW-Authenticate", "Basic realm=\"r\""}}});
  RecordingSink sink;
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/doc";
  HttpResult r = get(url, &sink);
  EXPECT_EQ(HttpOutcome::kCompleted, r.outcome);
  EXPECT_EQ(401u, r.status);
  EXPECT_EQ(1, server.requests("/doc")) << "a challenge is not answered with the URL's credentials";
  const auto req = server.last_request("/doc");
  ASSERT_TRUE(req.has_value());
  EXPECT_FALSE(req->header("Authorization").has_value());
}

TEST(HttpWinhttpTest, RequestCarriesIdentityEncodingUserAgentAndRangeRows) {
  FaultServer server;
  const std::string resource = pattern(1000);
  server.set_body("/r", resource);
  struct Row {
    int64_t start, end;
    std::optional<std::string> range;  // header the server must see
    uint32_t status;
    std::string content_range;
    size_t first, count;  // the part of the resource delivered
  };
  const Row rows[] = {
      {0, -1, std::nullopt, 200, "", 0, 1000},
      {-5, -1, std::nullopt, 200, "", 0, 1000},
      {0, 99, "bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {100, -1, "bytes=100-", 206, "bytes 100-999/1000", 100, 900},
      {100, 199, "bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "range " << row.start << " to " << row.end);
    RecordingSink sink;
    HttpResult r = get(server.url("/r"), &sink, row.start, row.end);
    EXPECT_EQ(HttpOutcome::kCompleted, r.outcome);
    EXPECT_EQ(row.status, r.status);

    const auto req = server.last_request("/r");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(row.range, req->header("Range"));
    EXPECT_EQ("identity", req->header("Accept-Encoding").value_or("<none>"));
    EXPECT_EQ("Talvik-KexLauncher/1.2", req->header("User-Agent").value_or("<none>"));
    EXPECT_EQ("HTTP/1.1", req->version);
    EXPECT_FALSE(req->header("Cookie").has_value());

    EXPECT_EQ(1, sink.heads);
    EXPECT_EQ(row.status, sink.head.status);
    EXPECT_EQ(static_cast<int64_t>(row.count), sink.head.contentLength);
    EXPECT_EQ(row.content_range, sink.head.contentRange);
    EXPECT_EQ("bytes", sink.head.acceptRanges);
    EXPECT_TRUE(sink.body == resource.substr(row.first, row.count));
  }
}

TEST(HttpWinhttpTest, HeadIsReportedAsSentEvenWhenItIsWrong) {
  // Judging an answer is the caller's business (a resumed download checks Content-Range),
  // so the head must arrive untouched.
  FaultServer server;
  const std::string resource = pattern(1000);
  struct Row {
    const char* name;
    FaultRoute route;
    int64_t start;
    uint32_t status;
    int64_t content_length;
    std::string content_range;
    std::string accept_ranges;
  };
  const Row rows[] = {
      {"range ignored", {.body = resource, .ignoreRanges = true}, 100, 200, 1000, "", "bytes"},
      {"wrong range", {.body = resource, .contentRange = "bytes 0-899/1000"}, 100, 206, 900,
       "bytes 0-899/1000", "bytes"},
      {"past the end", {.body = resource}, 1000, 416, 0, "bytes */1000", "bytes"},
      {"repeated headers joined",
       {.body = resource, .acceptRanges = "none", .headers = {{"Accept-Ranges", "bytes"}}}, 0,
       200, 1000, "", "none, bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.set_route("/r", row.route);
    RecordingSink sink;
    HttpResult r = get(server.url("/r"), &sink, row.start, -1);
    EXPECT_EQ(HttpOutcome::kCompleted, r.outcome);
    EXPECT_EQ(row.status, sink.head.status);
    EXPECT_EQ(row.content_length, sink.head.contentLength);
    EXPECT_EQ(row.content_range, sink.head.contentRange);
    EXPECT_EQ(row.accept_ranges, sink.head.acceptRanges);
    EXPECT_EQ(static_cast<size_t>(row.content_length), sink.body.size());
  }
}

TEST(HttpWinhttpTest, HeadRequestReadsNoBody) {
  FaultServer server;
  server.set_body("/r", pattern(5000));
  RecordingSink sink;
  HttpResult r = http_request(HttpVerb::kHead, server.url("/r").c_str(), 0, -1,
                              HttpTimeouts::kShort, &sink);
  EXPECT_EQ(HttpOutcome::kCompleted, r.outcome);
  EXPECT_EQ(200u, r.status);
  EXPECT_EQ(5000, sink.head.contentLength);
  EXPECT_EQ("", sink.body);
  ASSERT_TRUE(server.last_request("/r").has_value());
  EXPECT_EQ("HEAD", server.last_request("/r")->method);
  // The connection is still in step: the next answer on it is read whole.
  RecordingSink again;
  EXPECT_EQ(HttpOutcome::kCompleted, get(server.url("/r"), &again).outcome);
  EXPECT_EQ(5000u, again.body.size());
}

TEST(HttpWinhttpTest, ThreadKeepsOneConnectionPerHostAndPort) {
  http_release_thread_handles();
  FaultServer a;
  FaultServer b;
  a.set_body("/x", "from a");
  b.set_body("/x", "from b");
  std::string body;

  ASSERT_EQ(200, http_get_to_memory(a.url("/x").c_str(), &body));
  ASSERT_EQ(200, http_get_to_memory(a.url("/x").c_str(), &body));
  EXPECT_EQ(1, a.connections()) << "same host and port reuse the connection";

  ASSERT_EQ(200, http_get_to_memory(b.url("/x").c_str(), &body));
  EXPECT_EQ(1, b.connections());
  // Wine pools idle sockets for the whole process rather than per session, so closing
  // the session does not close them: what follows holds on Windows only.
  if (under_wine()) return;
  ASSERT_EQ(200, http_get_to_memory(a.url("/x").c_str(), &body));
  EXPECT_EQ(2, a.connections()) << "another port replaced the connection to a";

  http_drop_connection();
  ASSERT_EQ(200, http_get_to_memory(a.url("/x").c_str(), &body));
  EXPECT_EQ(3, a.connections()) << "a dropped connection is not used again";

  http_release_thread_handles();
  ASSERT_EQ(200, http_get_to_memory(a.url("/x").c_str(), &body));
  EXPECT_EQ(4, a.connections()) << "released handles keep no connection";
}

TEST(HttpWinhttpTest, FailedExchangeIsFollowedByAFreshConnection) {
  FaultServer server;
  server.set_body("/ok", "fine");
  server.set_route("/cut", {.body = pattern(100000), .truncateAfter = 40000});
  server.set_route("/drop", {.drop = true});

  for (const char* fault : {"/cut", "/drop"}) {
    SCOPED_TRACE(fault);
    std::string body;
    ASSERT_EQ(200, http_get_to_memory(server.url("/ok").c_str(), &body));
    EXPECT_GT(0, http_get_to_memory(server.url(fault).c_str(), &body));
    const int before = server.connections();
    ASSERT_EQ(200, http_get_to_memory(server.url("/ok").c_str(), &body));
    EXPECT_EQ(before + 1, server.connections());
  }
}

TEST(HttpWinhttpTest, EachThreadHasItsOwnConnection) {
  FaultServer server;
  server.set_body("/x", pattern(50000));
  int ok[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&server, &ok, t] {
      for (int i = 0; i < 3; ++i) {
        std::string body;
        if (http_get_to_memory(server.url("/x").c_str(), &body) == 200) ++ok[t];
      }
      http_release_thread_handles();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(3, ok[0]);
  EXPECT_EQ(3, ok[1]);
  EXPECT_EQ(2, server.connections());
}

TEST(HttpWinhttpTest, GetToMemoryResultCodes) {
  FaultServer server;
  server.set_body("/final", "final document");
  const std::string big = pattern(200000);
  struct Row {
    const char* name;
    const char* path;
    FaultRoute route;
    int32_t code;
    std::string body;
  };
  const Row rows[] = {
      {"document", "/doc", {.body = "{\"a\":1}"}, 200, "{\"a\":1}"},
      {"empty document", "/doc", {}, 200, ""},
      {"not found", "/doc", {.status = 404, .body = "missing"}, 404, ""},
      {"server error", "/doc", {.status = 503, .body = "busy"}, 503, ""},
      {"body cut short", "/doc", {.body = big, .truncateAfter = 70000}, -4, ""},
      {"connection dropped", "/doc", {.drop = true}, -1, ""},
      {"bytes past Content-Length", "/doc", {.body = "hello", .overrun = "EXTRA", .close = true},
       200, "hello"},
      {"encoded body passed through", "/doc",
       {.body = "\x1f\x8b\x08 not really gzip", .headers = {{"Content-Encoding", "gzip"}}}, 200,
       "\x1f\x8b\x08 not really gzip"},
      {"redirect followed", "/doc", {.status = 302, .body = "moved", .location = "/final"}, 200,
       "final document"},
      {"redirect loop", "/loop", {.status = 302, .location = "/loop"}, -1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.set_route(row.path, row.route);
    std::string body = "stale";
    EXPECT_EQ(row.code, http_get_to_memory(server.url(row.path).c_str(), &body));
    EXPECT_EQ(row.body, body);
  }
  std::string body = "stale";
  EXPECT_EQ(-1, http_get_to_memory("ftp://127.0.0.1/doc", &body));
  EXPECT_EQ("", body);
}

TEST(HttpWinhttpTest, GetToMemoryStopsAtTheCeiling) {
  FaultServer server;
  const size_t sizes[] = {HTTP_DOCUMENT_CEILING - 1, HTTP_DOCUMENT_CEILING};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string resource = pattern(size);
    server.set_body("/big", resource);
    std::string body;
    const int32_t code = http_get_to_memory(server.url("/big").c_str(), &body);
    if (size < HTTP_DOCUMENT_CEILING) {
      EXPECT_EQ(200, code);
      EXPECT_EQ(size, body.size());
      EXPECT_TRUE(body == resource);
    } else {
      EXPECT_EQ(-3, code);
      EXPECT_TRUE(body.empty());
    }
  }
}

// The stall limits reset with every byte. A server that drips its head, or the head a
// redirect leads to, is stopped by the head deadline. The body is judged by its rate alone:
// one that keeps moving finishes long after the head deadline, one that trickles ends.
TEST(HttpWinhttpTest, AHeadHasADeadlineAndABodyARateFloor) {
  FaultServer server;
  std::vector<std::pair<std::string, std::string>> lines;
  for (int i = 0; i < 10; ++i) lines.emplace_back("X-Line-" + std::to_string(i), "dripped");
  const std::string slow = pattern(4000);
  const std::string trickle = pattern(20000);
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    FaultRoute route;
    milliseconds headDeadline;
    int32_t code;
    std::string body;  // on 200
  };
  const Row rows[] = {
      {"head dripped line by line", {.body = "doc", .headLineGap = milliseconds(100), .headers = lines},
       milliseconds(300), -1, ""},
      {"a redirect to a dripped head", {.status = 302, .location = "/dripped"}, milliseconds(300), -1, ""},
      {"a slow head within the deadline", {.body = "doc", .headLineGap = milliseconds(20), .headers = lines},
       milliseconds(20000), 200, "doc"},
      {"a slow body that keeps moving", {.body = slow, .bytesPerSecond = 4000}, milliseconds(300), 200, slow},
      {"a body that trickles", {.body = trickle, .bytesPerSecond = 100}, milliseconds(300), -4, ""},
  };
  server.set_route("/dripped", rows[0].route);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Wine applies the limit on the whole head to each wait for its bytes, like the stall
    // limit, so a dripped head gets through there.
    if (under_wine() && row.code == -1) continue;
    server.set_route("/doc", row.route);
    std::string got = "stale";
    HttpDocumentLimits limits;
    limits.headDeadline = row.headDeadline;
    limits.rateFloor = RateFloor{300.0, 500, 500, 50};
    EXPECT_EQ(row.code, http_get_to_memory(server.url("/doc").c_str(), &got, limits));
    EXPECT_TRUE(got == row.body);
  }
}

TEST(HttpWinhttpTest, RangeProbe) {
  FaultServer server;
  struct Row {
    const char* accept_ranges;  // "" leaves the header out
    int status;
    bool drop;  // the connection closes without an answer
    RangeProbe want;
  };
  const Row rows[] = {
      {"bytes", 200, false, RangeProbe::kSupported},
      {"Bytes", 200, false, RangeProbe::kSupported},
      {"none", 200, false, RangeProbe::kUnsupported},
      {"", 200, false, RangeProbe::kUnsupported},
      {"bytes", 404, false, RangeProbe::kUnsupported},
      {"bytes", 200, true, RangeProbe::kNoAnswer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << '"' << row.accept_ranges << "\" " << row.status << (row.drop ? " dropped" : ""));
    server.set_route("/p", {.status = row.status, .body = "0123456789",
                            .acceptRanges = row.accept_ranges, .drop = row.drop});
    EXPECT_EQ(row.want, http_probe_ranges(server.url("/p").c_str()));
    EXPECT_EQ(row.want == RangeProbe::kSupported, http_probe_range_support(server.url("/p").c_str()));
    ASSERT_TRUE(server.last_request("/p").has_value());
    EXPECT_EQ("HEAD", server.last_request("/p")->method);
  }
}

TEST(HttpWinhttpTest, SinkStopsAreReportedAndLeaveTheThreadUsable) {
  FaultServer server;
  const std::string resource = pattern(4 << 20);
  server.set_body("/big", resource);
  struct Row {
    const char* name;
    bool stop_at_head;
    int64_t stop_at_bytes;
    HttpOutcome outcome;
  };
  const Row rows[] = {
      {"after head", true, -1, HttpOutcome::kStoppedAfterHead},
      {"in body", false, 1, HttpOutcome::kStoppedInBody},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSink sink;
    sink.stop_at_head = row.stop_at_head;
    sink.stop_at_bytes = row.stop_at_bytes;
    HttpResult r = get(server.url("/big"), &sink);
    EXPECT_EQ(row.outcome, r.outcome);
    EXPECT_EQ(200u, r.status);
    EXPECT_EQ(1, sink.heads);
    EXPECT_EQ(0, sink.calls_after_stop);
    EXPECT_LT(sink.body.size(), resource.size());

    RecordingSink again;
    EXPECT_EQ(HttpOutcome::kCompleted, get(server.url("/big"), &again).outcome);
    EXPECT_TRUE(again.body == resource);
  }
}

// A kGzip request names gzip unless it asks for a range, and gets a gzip body decoded; every
// other body, and every body of a kIdentity request, arrives as sent. A body that does not
// decode to its end is a broken body.
TEST(HttpWinhttpTest, GzipRequestsGetAGzipBodyDecoded) {
  FaultServer server;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  const std::string gz = test::gzip_text(text);
  std::string damaged = gz;
  damaged[gz.size() / 2] ^= 0x55;
  const std::pair<std::string, std::string> gzip_header{"Content-Encoding", "gzip"};
  server.set_route("/gz", {.body = gz, .headers = {gzip_header}});
  server.set_route("/x-gz", {.body = gz, .headers = {{"Content-Encoding", "X-GZIP"}}});
  server.set_route("/gz-short", {.body = gz.substr(0, gz.size() / 2), .headers = {gzip_header}});
  server.set_route("/gz-cut", {.body = gz, .truncateAfter = static_cast<int64_t>(gz.size() / 2), .headers = {gzip_header}});
  server.set_route("/gz-damaged", {.body = damaged, .headers = {gzip_header}});
  server.set_route("/plain", {.body = text});
  server.set_route("/br", {.body = text, .headers = {{"Content-Encoding", "br"}}});
  struct Row {
    const char* path;
    HttpEncoding encoding;
    int64_t start;
    const char* accept;  // Accept-Encoding the server must see
    HttpOutcome outcome;
    bool decoded;
    std::string body;  // checked for kCompleted
  } rows[] = {
      {"/gz", HttpEncoding::kGzip, 0, "gzip", HttpOutcome::kCompleted, true, text},
      {"/x-gz", HttpEncoding::kGzip, 0, "gzip", HttpOutcome::kCompleted, true, text},
      {"/gz", HttpEncoding::kIdentity, 0, "identity", HttpOutcome::kCompleted, false, gz},
      {"/gz", HttpEncoding::kGzip, 10, "identity", HttpOutcome::kCompleted, false, gz.substr(10)},
      {"/plain", HttpEncoding::kGzip, 0, "gzip", HttpOutcome::kCompleted, false, text},
      {"/br", HttpEncoding::kGzip, 0, "gzip", HttpOutcome::kCompleted, false, text},
      {"/gz-short", HttpEncoding::kGzip, 0, "gzip", HttpOutcome::kBodyFailed, true, ""},
      {"/gz-cut", HttpEncoding::kGzip, 0, "gzip", HttpOutcome::kBodyFailed, true, ""},
      {"/gz-damaged", HttpEncoding::kGzip, 0, "gzip", HttpOutcome::kBodyFailed, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.path << (row.encoding == HttpEncoding::kGzip ? " gzip" : " identity")
                                    << " from " << row.start);
    RecordingSink sink;
    const HttpResult r = http_request(HttpVerb::kGet, server.url(row.path).c_str(), row.start, -1,
                                      HttpTimeouts::kShort, &sink, std::chrono::milliseconds::zero(), row.encoding);
    EXPECT_EQ(row.outcome, r.outcome);
    EXPECT_EQ(row.accept, server.last_request(row.path)->header("Accept-Encoding").value_or("<none>"));
    EXPECT_EQ(row.decoded, sink.head.decoded);
    if (row.outcome == HttpOutcome::kCompleted) {
      EXPECT_TRUE(sink.body == row.body) << sink.body.size();
    }
  }

  // A small body that decodes to a great deal is stopped by its sink, not inflated whole.
  server.set_route("/bomb", {.body = test::gzip_text(std::string(16 << 20, ' '), 9), .headers = {gzip_header}});
  RecordingSink sink;
  sink.stop_at_bytes = 100000;
  const HttpResult r = http_request(HttpVerb::kGet, server.url("/bomb").c_str(), 0, -1, HttpTimeouts::kShort, &sink,
                                    std::chrono::milliseconds::zero(), HttpEncoding::kGzip);
  EXPECT_EQ(HttpOutcome::kStoppedInBody, r.outcome);
  EXPECT_LT(sink.body.size(), size_t{1} << 20);
  EXPECT_EQ(0, sink.calls_after_stop);
}

TEST(HttpWinhttpTest, BrokenBodyIsNotANetworkFailure) {
  FaultServer server;
  const std::string resource = pattern(10000);
  server.set_route("/cut", {.body = resource, .truncateAfter = 4000});
  RecordingSink sink;
  HttpResult r = get(server.url("/cut"), &sink);
  EXPECT_EQ(HttpOutcome::kBodyFailed, r.outcome);
  EXPECT_EQ(200u, r.status);
  EXPECT_TRUE(sink.body == resource.substr(0, 4000));
}

TEST(HttpWinhttpTest, SinkSeesOnlyTheFinalHeadOfARedirect) {
  FaultServer server;
  FaultServer other;
  server.set_route("/start", {.status = 301,
                              .body = "redirect page",
                              .location = "/hop",
                              .acceptRanges = "none"});
  server.set_route("/hop", {.status = 307, .location = other.url("/dir/final")});
  other.set_route("/dir/final", {.status = 302, .location = "next"});
  other.set_body("/dir/next", "the resource");

  RecordingSink sink;
  HttpResult r = get(server.url("/start"), &sink, 4, -1);
  EXPECT_EQ(HttpOutcome::kCompleted, r.outcome);
  EXPECT_EQ(206u, r.status);
  EXPECT_EQ(1, sink.heads);
  EXPECT_EQ("bytes", sink.head.acceptRanges);
  EXPECT_EQ("bytes 4-11/12", sink.head.contentRange);
  EXPECT_EQ("resource", sink.body);
  const auto final_request = other.last_request("/dir/next");
  ASSERT_TRUE(final_request.has_value());
  EXPECT_EQ("bytes=4-", final_request->header("Range").value_or("<none>"));
}

TEST(HttpWinhttpTest, RedirectHopLimit) {
  // Ten redirects in a row are followed; the eleventh is one too many.
  FaultServer server;
  for (int i = 0; i < 11; ++i) {
    server.set_route("/r" + std::to_string(i),
                     {.status = 302, .location = "/r" + std::to_string(i + 1)});
  }
  server.set_body("/r11", "end");
  struct Row {
    const char* start;
    HttpOutcome outcome;
    uint32_t status;
  };
  const Row rows[] = {
      {"/r1", HttpOutcome::kCompleted, 200},
      {"/r0", HttpOutcome::kNoResponse, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start);
    RecordingSink sink;
    HttpResult r = get(server.url(row.start), &sink);
    EXPECT_EQ(row.outcome, r.outcome);
    EXPECT_EQ(row.status, r.status);
    EXPECT_EQ(row.status == 200 ? 1 : 0, sink.heads);
  }
}

TEST(HttpWinhttpTest, RedirectToAnotherSchemeIsTheAnswer) {
  FaultServer server;
  FaultServer target;  // must never be contacted
  server.set_route("/start",
                   {.status = 302,
                    .body = "redirect page",
                    .location = "ftp://127.0.0.1:" + std::to_string(target.port()) + "/file"});

  RecordingSink sink;
  HttpResult r = get(server.url("/start"), &sink);
  EXPECT_EQ(HttpOutcome::kCompleted, r.outcome);
  EXPECT_EQ(302u, r.status);
  EXPECT_EQ(1, sink.heads);
  EXPECT_EQ("", sink.body);
  EXPECT_EQ(0, target.connections());
}

// A server that does not speak TLS, asked over https: the handshake fails before any head,
// which callers must see as a network failure, and the thread can go on.
TEST(HttpWinhttpTest, FailedTlsHandshakeIsNoResponse) {
  PlainAnswerServer plain;
  FaultServer server;
  server.set_body("/x", "plain");
  RecordingSink sink;
  EXPECT_EQ(HttpOutcome::kNoResponse, get(plain.url("/x"), &sink).outcome);
  EXPECT_EQ(0, sink.heads);
  EXPECT_LE(1, plain.accepted());
  std::string body;
  EXPECT_EQ(200, http_get_to_memory(server.url("/x").c_str(), &body));
}

TEST(HttpWinhttpTest, UnusableExtraCaFileFailsEveryTlsRequestButNotPlainHttp) {
  test::TempDir dir;
  test::write_text(dir.sub("empty.pem"), "no certificate here\n");
  test::write_text(dir.sub("damaged.pem"),
                   "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n");
  FaultServer server;
  server.set_body("/x", "plain");
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  for (const std::string& file : {dir.sub("missing.pem"), dir.sub("empty.pem"), dir.sub("damaged.pem")}) {
    SCOPED_TRACE(file);
    http_set_extra_ca_file(file.c_str());
    const int connections = server.connections();
    RecordingSink sink;
    EXPECT_EQ(HttpOutcome::kNoResponse, get(https, &sink).outcome);
    EXPECT_EQ(connections, server.connections()) << "nothing was sent";
    std::string body;
    EXPECT_EQ(200, http_get_to_memory(server.url("/x").c_str(), &body));
  }
  http_set_extra_ca_file(nullptr);
}

TEST(HttpWinhttpTest, ExceptionFromSinkPropagatesAndLeavesTheThreadUsable) {
  FaultServer server;
  server.set_body("/x", pattern(300000));
  class ThrowingSink : public HttpSink {
   public:
    bool on_head(const HttpHead&) override { return true; }
    bool on_body(const void*, size_t) override { throw std::runtime_error("disk full"); }
  } throwing;
  EXPECT_THROW(get(server.url("/x"), &throwing), std::runtime_error);
  const int before = server.connections();
  RecordingSink sink;
  EXPECT_EQ(HttpOutcome::kCompleted, get(server.url("/x"), &sink).outcome);
  EXPECT_EQ(before + 1, server.connections()) << "the interrupted connection was dropped";
}

}  // namespace
}  // namespace kex
