// A scriptable HTTP/1.1 server for transfer tests.
//
// It listens on 127.0.0.1 on a port the system picks, serves each connection on its own
// thread with keep-alive, and answers each path by the FaultRoute set for it (unknown
// paths get 404 with an empty body). Faults are written on the wire exactly as scripted,
// so a test can show how the client copes with a server that misbehaves: wrong or missing
// headers, bodies shorter or longer than declared, stalls, dropped connections.
//
// The counters let a test check what the client did: how many connections it opened, how
// many requests it sent for a path, the exact request line and headers of the last one, and
// how many body bytes the server handed to the network for a path.
//
// The destructor stops the server: it closes the listener and every open connection
// (waits in delays and throttles end at once) and joins all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kex::test {

// Every member has an initializer, so a test names only what it changes:
// FaultRoute{.body = "abc", .truncateAfter = 1}.
struct FaultRoute {
  // 200 serves body as a resource: a single "bytes=" range gets 206 with Content-Range (416
  // with "bytes */<size>" when it starts past the end); anything else gets the whole body.
  // Any other status is sent as it is, with body verbatim and no range handling.
  int status = 200;
  std::string body{};

  std::string location{};              // sent as Location when not empty
  std::string acceptRanges = "bytes";  // Accept-Ranges value; empty leaves the header out
  bool ignoreRanges = false;           // answer range requests with 200 and the whole body
  std::optional<std::string> contentRange{};  // replaces the Content-Range of every 206

  std::chrono::milliseconds headDelay{0};  // wait before sending anything
  std::chrono::milliseconds headLineGap{0};  // wait before each line of the head after the first
  int64_t bytesPerSecond = 0;              // throttle the body; 0 sends it at once
  int64_t pauseAfter = -1;                 // stall once after this many body bytes...
  std::chrono::milliseconds pause{0};      // ...for this long
  int64_t truncateAfter = -1;              // close the connection after this many body bytes
  std::string overrun{};  // extra bytes right after the declared body; left unread by a
                          // client, they spoil the next answer on a kept-alive connection
  bool drop = false;                       // close the connection without answering
  bool close = false;                      // "Connection: close", then close after answering
  std::vector<std::pair<std::string, std::string>> headers{};  // more headers, sent as given
  // A compressed copy of body, sent instead of it with "Content-Encoding: gzip" (ranges are
  // then cut from it) to a request whose Accept-Encoding names gzip and that has no Range
  // header; with gzipAlways, to every request whatever it accepts.
  std::optional<std::string> gzipBody{};
  bool gzipAlways = false;
};

struct FaultRequest {
  std::string method;
  std::string target;   // as sent, query included
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // Value of the first header of that name in any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

class FaultServer {
 public:
  // Binds and starts serving; throws std::runtime_error when it cannot listen.
  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const;

  // Routes are matched on the path without the query. Setting one replaces the old.
  void set_route(const std::string& path, FaultRoute route);
  void set_body(const std::string& path, std::string body);

  int connections() const;  // accepted so far
  int requests(const std::string& path) const;
  // Body bytes of the answers for path that the kernel accepted for sending, whether or not
  // the client read them before it went away. Sends under way are waited for (up to 5 s):
  // a client can have read a send's last bytes before the server counted them.
  int64_t body_bytes(const std::string& path) const;
  int64_t body_bytes_total() const;
  std::optional<FaultRequest> last_request(const std::string& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace kex::test
