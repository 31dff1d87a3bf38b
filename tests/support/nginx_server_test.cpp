// The nginx fixture, checked with libcurl the way the launcher talks to it: verified TLS,
// byte ranges, keepalive, the access log, start-up failures and stopping.
#include "support/nginx_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kex::test {
namespace {

// Outcome of one transfer: the libcurl result code, the HTTP status (0 when no response arrived),
// and the body and headers as collected by append().
struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;  // the response's header block as received

  // Value of the first header called `name` (case-insensitive), without the line end.
  std::string header(const std::string& name) const {
    // Walks the block one CRLF-ended line at a time. A line matches only when ':' sits at exactly
    // name.size(), right after the name. For name "ETag" and line `ETag: "abc"`, v starts at 5,
    // skips the space and returns `"abc"`.
    size_t pos = 0;
    while (pos < headers.size()) {
      size_t end = headers.find("\r\n", pos);
      if (end == std::string::npos) end = headers.size();
      std::string line = headers.substr(pos, end - pos);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        size_t v = name.size() + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      // Steps past the CRLF. On a last line with no CRLF, this puts pos beyond size() and ends the
      // loop.
      pos = end + 2;
    }
    // Empty both when the header is absent and when it is present with an empty value.
    return {};
  }
};

// An empty string or vector leaves the matching curl option unset.
struct Request {
  // Every member has an initializer so that designated initializers may skip any of them.
  std::string ca_file = {};  // empty: the system store only
  std::string range = {};    // "100-199" (CURLOPT_RANGE form)
  std::vector<std::string> headers = {};
  std::string resolve = {};  // "name:port:127.0.0.1"
  std::string user_agent = {};
};

// libcurl write and header callback: appends the chunk to the std::string passed as user data.
// Returning anything other than size * n would make libcurl abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One easy handle; requests made with it reuse its connections.
class Client {
 public:
  Client() {
    static std::once_flag once;
    // curl_global_init is not thread-safe and must run before any handle is made, so a
    // process-wide once_flag guards it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h_ = curl_easy_init();
    if (!h_) throw std::runtime_error("curl_easy_init");
  }
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every option is set again on each call because the reset clears them. Only the handle's
  // connection cache survives between calls, which the keepalive checks depend on.
  Response get(const std::string& url, const Request& req = {}) {
    curl_easy_reset(h_);  // keeps the live connections
    Response r;
    curl_slist* headers = nullptr;
    for (const auto& hd : req.headers) headers = curl_slist_append(headers, hd.c_str());
    curl_slist* resolve = req.resolve.empty() ? nullptr : curl_slist_append(nullptr, req.resolve.c_str());
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    // Proxy environment variables are ignored, so loopback requests go straight to nginx.
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    // Pinned to HTTP/1.1, so repeated requests reuse one keepalive connection the way the access
    // log tests expect.
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    if (!req.ca_file.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, req.ca_file.c_str());
    if (!req.range.empty()) curl_easy_setopt(h_, CURLOPT_RANGE, req.range.c_str());
    if (headers) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    if (resolve) curl_easy_setopt(h_, CURLOPT_RESOLVE, resolve);
    if (!req.user_agent.empty()) curl_easy_setopt(h_, CURLOPT_USERAGENT, req.user_agent.c_str());
    // On a transport or TLS failure, code is not CURLE_OK and status stays 0.
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    // The lists are freed only after perform, because libcurl reads them during the transfer.
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    return r;
  }

 private:
  // Owned, and never null after construction.
  CURL* h_;
};

// Bytes that differ at every offset a range could be off by one from.
std::string pattern(size_t size) {
  // Each byte is the top 8 bits of a 32-bit linear congruential sequence, so neighbouring bytes
  // are unrelated and a range shifted by one compares unequal. The same size always yields the
  // same bytes.
  std::string s(size, '\0');
  uint32_t x = 0x12345678;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(NginxServer, ServesWholeFilesAndExactRangesOverVerifiedTls) {
  TempDir root;
  // 200000 bytes, so ranges can cross the 65536 boundary and reach the last byte.
  const std::string content = pattern(200000);
  write_text(root.sub("channel/pkg.bin"), content);
  NginxServer server(root.path());
  Client client;
  const std::string url = server.base_url() + "/channel/pkg.bin";

  Response whole = client.get(url, {.ca_file = server.ca_file()});
  ASSERT_EQ(whole.code, CURLE_OK) << curl_easy_strerror(whole.code);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content) << "whole file differs, " << whole.body.size() << " bytes";
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");

  struct Row {
    const char* range;
    size_t first, last;
  };
  // The rows cover a one-byte range, a range straddling 65536, an open range to the end, and a
  // suffix range: "-7" means the last 7 bytes, 200000 - 7 = 199993 through 199999.
  const Row rows[] = {
      {"0-0", 0, 0},
      {"65535-65536", 65535, 65536},
      {"199990-", 199990, 199999},
      {"-7", 199993, 199999},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range);
    Response part = client.get(url, {.ca_file = server.ca_file(), .range = row.range});
    ASSERT_EQ(part.code, CURLE_OK) << curl_easy_strerror(part.code);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("Content-Range"),
              "bytes " + std::to_string(row.first) + "-" + std::to_string(row.last) + "/200000");
    // Ranges are inclusive, so the length is last - first + 1 and "0-0" expects 1 byte.
    EXPECT_TRUE(part.body == content.substr(row.first, row.last - row.first + 1));
  }

  // A resume guarded by the validator of the first response gets the range; a stale
  // validator gets the whole file.
  const std::string etag = whole.header("ETag");
  ASSERT_FALSE(etag.empty());
  Response same =
      client.get(url, {.ca_file = server.ca_file(), .range = "100-199", .headers = {"If-Range: " + etag}});
  EXPECT_EQ(same.status, 206);
  EXPECT_TRUE(same.body == content.substr(100, 100));
  // This If-Range does not match the current ETag, so nginx ignores the Range and sends all 200000
  // bytes with status 200.
  Response stale =
      client.get(url, {.ca_file = server.ca_file(), .range = "100-199", .headers = {"If-Range: \"0-0\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.size(), content.size());
}

TEST(NginxServer, CertificateVerifiesOnlyAgainstTheTestCaAndForItsNames) {
  TempDir root;
  write_text(root.sub("f"), "x");
  NginxServer server(root.path());
  const std::string port = std::to_string(server.port());
  struct Row {
    const char* host;
    bool trust_ca;
    CURLcode expected;
  };
  const Row rows[] = {
      {"127.0.0.1", true, CURLE_OK},
      {"localhost", true, CURLE_OK},
      {"127.0.0.1", false, CURLE_PEER_FAILED_VERIFICATION},  // the system store does not know the CA
      {"kex.invalid", true, CURLE_PEER_FAILED_VERIFICATION},  // trusted issuer, wrong name
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host) + (row.trust_ca ? " with CA" : " without CA"));
    // A fresh Client per row, so a connection verified in one row is never reused in the next.
    Client client;
    Request req;
    if (row.trust_ca) req.ca_file = server.ca_file();
    req.resolve = std::string(row.host) + ":" + port + ":127.0.0.1";
    // The URL carries the row's host, and that is the name checked against the certificate.
    Response r = client.get("https://" + std::string(row.host) + ":" + port + "/f", req);
    EXPECT_EQ(r.code, row.expected) << curl_easy_strerror(r.code);
    if (row.expected == CURLE_OK) {
      EXPECT_EQ(r.body, "x");
    }
  }
}

TEST(NginxServer, AccessLogRecordsEveryRequestWithItsRangeAndConnection) {
  TempDir root;
  const std::string content = pattern(5000);
  write_text(root.sub("dir/a b.bin"), content);
  NginxServer server(root.path());
  Client client;
  const std::string url = server.base_url() + "/dir/a%20b.bin";
  // Both HTTPS requests use the same Client, so the second reuses the first one's connection.
  ASSERT_EQ(client.get(url, {.ca_file = server.ca_file()}).status, 200);
  ASSERT_EQ(client.get(url, {.ca_file = server.ca_file(), .range = "100-199"}).status, 206);
  // Quote, backslash and tab in a logged value must survive the log's escaping.
  const std::string agent = "kex \"q\" \\ tab\there";
  // Plain HTTP on the other port, so this lands on a separate connection and needs no CA.
  ASSERT_EQ(client.get(server.base_url_http() + "/missing?x=1", {.user_agent = agent}).status, 404);

  // Waits for three entries, since nginx may log the last request after the client already has its
  // response.
  std::vector<AccessEntry> log = server.access_log(3);
  ASSERT_EQ(log.size(), 3u);  // the start-up probes are not requests

  EXPECT_EQ(log[0].scheme, "https");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/dir/a%20b.bin");
  EXPECT_EQ(log[0].path, "/dir/a b.bin");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].body_bytes, 5000);
  EXPECT_EQ(log[0].range, "");
  EXPECT_EQ(log[0].connection_request, 1);

  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(log[1].body_bytes, 100);
  EXPECT_EQ(log[1].range, "bytes=100-199");
  EXPECT_EQ(log[1].connection, log[0].connection) << "keepalive: the second request reuses the connection";
  EXPECT_EQ(log[1].connection_request, 2);

  EXPECT_EQ(log[2].scheme, "http");
  EXPECT_EQ(log[2].target, "/missing?x=1");
  EXPECT_EQ(log[2].path, "/missing");
  EXPECT_EQ(log[2].status, 404);
  EXPECT_EQ(log[2].user_agent, agent);
  EXPECT_NE(log[2].connection, log[0].connection);
}

TEST(NginxServer, AccessLogParserKeepsOnlyCompleteWellFormedLines) {
  // Twelve tab-separated fields in log order: "-" for an absent If-Range, and \x5C and \x09
  // escapes in the user agent that the parser turns into a backslash and a tab.
  const std::string good = "https\tGET\t/a\t/a\t206\t10\tbytes=0-9\t-\t7\t3\tk\\x5C\\x09\n";
  // A trailing fragment with no newline is an entry still being written, so it is dropped rather
  // than rejected.
  std::vector<AccessEntry> entries = parse_access_log(good + "https\tGET\t/b");  // nginx mid-write
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].if_range, "");
  EXPECT_EQ(entries[0].connection, 7);
  EXPECT_EQ(entries[0].user_agent, "k\\\t");
  // The same fragment ended by a newline is a complete line with too few fields, so it throws; so
  // does the non-numeric status "2x6".
  EXPECT_THROW(parse_access_log(good + "https\tGET\t/b\n"), std::runtime_error);
  EXPECT_THROW(parse_access_log("https\tGET\t/a\t/a\t2x6\t10\t-\t-\t7\t3\t-\n"), std::runtime_error);
}

TEST(NginxServer, ExtraServerConfigAppliesToBothListeners) {
  TempDir root;
  NginxServer server(root.path(), {.extra_server_config = "location = /moved { return 302 /elsewhere; }"});
  Client client;
  Response tls = client.get(server.base_url() + "/moved", {.ca_file = server.ca_file()});
  Response plain = client.get(server.base_url_http() + "/moved");
  EXPECT_EQ(tls.status, 302);
  EXPECT_EQ(plain.status, 302);
  // A substring match accepts both an absolute and a relative Location.
  EXPECT_NE(tls.header("Location").find("/elsewhere"), std::string::npos) << tls.headers;
}

TEST(NginxServer, StartFailureThrowsWithTheErrorLogTail) {
  TempDir root;
  try {
    // An unknown directive makes nginx refuse to start, and the thrown message must carry the line
    // nginx wrote to its error log.
    NginxServer server(root.path(), {.extra_server_config = "no_such_directive on;"});
    FAIL() << "nginx started with an invalid configuration";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("unknown directive \"no_such_directive\""), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(NginxServer(root.sub("not-there")), std::runtime_error);
}

TEST(NginxServer, DestructionEndsNginxAndRemovesItsFiles) {
  TempDir root;
  write_text(root.sub("f"), "x");
  int pid = 0;
  std::string work;
  Client client;  // outlives the server, so a keepalive connection is open when it goes
  {
    NginxServer server(root.path());
    pid = server.pid();
    work = server.work_dir();
    // Signal 0 only checks that the pid exists; here it confirms nginx is alive before
    // destruction.
    ASSERT_EQ(::kill(pid, 0), 0);
    ASSERT_EQ(client.get(server.base_url() + "/f", {.ca_file = server.ca_file()}).code, CURLE_OK);
  }
  // Cleared first, so the ESRCH check below reflects this kill call and not an earlier error.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  struct stat st;
  // stat failing shows the work directory was removed along with the server.
  EXPECT_NE(::stat(work.c_str(), &st), 0) << work;
}

}  // namespace
}  // namespace kex::test
