// A real nginx serving a directory over HTTPS (and plain HTTP) on loopback, for end-to-end
// tests of downloads.
//
// Each server runs in the foreground as a child of the test process, with its own
// configuration, logs and temporary files in a fresh directory; nothing under /etc/nginx is
// read and no modules are loaded. The certificate is issued by a throwaway CA made once per
// test process (ca_file()), for IP 127.0.0.1 and the DNS names localhost and 127.0.0.1 (a
// client that ignores IP entries of the name list, as Wine's TLS does, matches the last), so
// a client that trusts ca_file() verifies the server the way it verifies a real one, and a
// client that does not trust it fails.
//
// Static files are served with nginx's defaults for ranges, ETag and If-Range, keepalive on,
// every file as application/octet-stream, and no caching of open files: a test may change
// the tree between requests and the next request sees the change.
//
// Works as root and as an ordinary user. POSIX only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace kex::test {

struct NginxOptions {
  // Directives pasted into both server blocks after the defaults, e.g.
  //   "location /slow/ { limit_rate 64k; }"
  //   "location = /moved { return 302 /new; }"
  // Paths in them are the test's business.
  std::string extra_server_config = {};
};

// One request as nginx logged it. Values nginx logs as "-" (absent) are empty.
struct AccessEntry {
  std::string scheme;      // "https" or "http"
  std::string method;      // "GET", "HEAD"...
  std::string target;      // request target as sent, with the query: "/a%20b.bin?x=1"
  std::string path;        // decoded, normalised path nginx served: "/a b.bin"
  int status = 0;          // status sent, e.g. 200, 206, 404, 416
  int64_t body_bytes = 0;  // body bytes actually written to the client (less than the
                           // file when the client dropped the connection)
  std::string range;       // Range request header, e.g. "bytes=100-199"
  std::string if_range;    // If-Range request header
  int64_t connection = 0;  // nginx's connection serial number: equal values share a connection
  int64_t connection_request = 0;  // 1 for the first request on a connection, 2 for the next...
  std::string user_agent;
};

// Parses access log text written with this fixture's log format, one entry per complete line,
// in order. A line that does not have the format's fields throws std::runtime_error naming it.
std::vector<AccessEntry> parse_access_log(std::string_view text);

class NginxServer {
 public:
  // Starts nginx serving root (an existing directory; not copied, served live) at "/".
  // Returns once nginx has written its pid file and accepts connections on both ports.
  // Throws std::runtime_error when nginx cannot be found or started, or does not come up
  // within 10 s; the message carries the tail of nginx's error log. Ports taken by
  // someone else between choosing and binding are retried with new ports.
  //
  // The server is also killed when the thread that created it exits (and with it the test
  // process, even on a crash or a SIGKILL from a test timeout), so create it on a thread
  // that outlives it: normally the test's own thread.
  explicit NginxServer(std::string root, NginxOptions options = {});
  // Calls stop().
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "https://127.0.0.1:PORT", no trailing slash.
  const std::string& base_url() const { return base_url_; }
  // "http://127.0.0.1:PORT2": the same tree over plain HTTP.
  const std::string& base_url_http() const { return base_url_http_; }
  int port() const { return port_; }
  int http_port() const { return http_port_; }
  // PEM file of the CA that issued the server's certificate. Shared by every server of the
  // process; stays valid until the process exits.
  const std::string& ca_file() const { return *ca_file_; }
  // Directory being served.
  const std::string& root() const { return root_; }
  // Process id (a pid_t) of nginx; still reported after stop(), when it no longer exists.
  int pid() const { return pid_; }
  // Directory holding nginx.conf, the logs and nginx's temporary files.
  const std::string& work_dir() const { return dir_.path(); }

  // nginx writes a request's entry once it has finished with the request, which can be just
  // after the client received the last byte. So this waits (up to 5 s) until the log holds
  // at least `at_least` entries, then returns all of them; fewer only when the wait ran out.
  std::vector<AccessEntry> access_log(size_t at_least = 0) const;
  std::string access_log_path() const;
  std::string error_log_path() const;

  // Sends SIGTERM and reaps nginx, with SIGKILL after a 5 s grace period. Idempotent. The
  // logs stay readable until the object is destroyed.
  void stop();
  bool running() const { return pid_ > 0 && !stopped_; }

 private:
  // One start of nginx on a fresh pair of ports; false when a port turned out to be taken.
  bool try_start();

  std::string root_;
  NginxOptions options_;
  TempDir dir_;
  const std::string* ca_file_ = nullptr;
  std::string base_url_;
  std::string base_url_http_;
  int port_ = 0;
  int http_port_ = 0;
  int pid_ = 0;
  bool stopped_ = false;
};

}  // namespace kex::test
