// The scriptable HTTP/1.1 server of the transfer tests (support/fault_server.h) on Winsock,
// for the Windows test programs. Same behaviour as the POSIX one; only the socket calls
// differ. Plain sockets rather than a server library for the same reason: the faults live
// below what a library lets a handler do.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/fault_server.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kex::test {
namespace {

constexpr size_t kLongestRequestHead = 64 * 1024;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool parse_digits(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// What a "Range" header asks of a resource of the given size.
enum class RangeAsk { kWhole, kPart, kUnsatisfiable };

RangeAsk parse_range(std::string_view value, int64_t size, int64_t* first, int64_t* last) {
  value = trim(value);
  if (value.substr(0, 6) != "bytes=") return RangeAsk::kWhole;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) {
    return RangeAsk::kWhole;  // malformed or several ranges: serve the whole resource
  }
  const std::string_view a = trim(value.substr(0, dash));
  const std::string_view b = trim(value.substr(dash + 1));
  int64_t start = 0;
  int64_t end = 0;
  if (a.empty()) {  // suffix: the last b bytes
    if (!parse_digits(b, &end)) return RangeAsk::kWhole;
    if (end == 0 || size == 0) return RangeAsk::kUnsatisfiable;
    *first = size - std::min(end, size);
    *last = size - 1;
    return RangeAsk::kPart;
  }
  if (!parse_digits(a, &start)) return RangeAsk::kWhole;
  if (b.empty()) {
    end = size - 1;
  } else if (!parse_digits(b, &end) || end < start) {
    return RangeAsk::kWhole;
  }
  if (start >= size) return RangeAsk::kUnsatisfiable;
  *first = start;
  *last = std::min(end, size - 1);
  return RangeAsk::kPart;
}

// One send() call moves at most this much, so the count fits its int.
constexpr size_t kLargestSend = 1 << 20;

// Sockets of the connections are non-blocking: neither shutdown() nor a peer that went
// away reliably wakes a blocked send() under Wine, so the server waits for room itself and
// gives up when it stops.
bool wait_writable(SOCKET fd, const std::atomic<bool>* stop) {
  while (!stop->load()) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd, &writable);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(fd, &failed);
    timeval tick{0, 50000};
    const int n = ::select(0, nullptr, &writable, &failed, &tick);
    if (n < 0 || FD_ISSET(fd, &failed)) return false;
    if (n > 0) return true;
  }
  return false;
}

// Sends part of data: how many bytes went out, or -1 when the connection failed or the
// server stops.
int send_some(SOCKET fd, const char* data, size_t n, const std::atomic<bool>* stop) {
  for (;;) {
    const int w = ::send(fd, data, static_cast<int>(std::min(n, kLargestSend)), 0);
    if (w > 0) return w;
    if (w == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK && wait_writable(fd, stop)) {
      continue;
    }
    return -1;
  }
}

bool send_all(SOCKET fd, const char* data, size_t n, const std::atomic<bool>* stop) {
  while (n > 0) {
    const int w = send_some(fd, data, n, stop);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads the next request head from a connection (request bodies are not expected). False
// when the peer closed, the connection failed, or the head is not HTTP.
// Waits until fd has bytes to read or *stop is set; false when stopping. A shutdown() from
// another thread does not wake a blocked recv() everywhere (not under Wine), so idle
// connections, which clients keep in their pools, are polled instead.
bool wait_readable(SOCKET fd, const std::atomic<bool>* stop) {
  while (!stop->load()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval tick{0, 50000};
    const int n = ::select(0, &readable, nullptr, nullptr, &tick);
    if (n < 0) return false;
    if (n > 0) return true;
  }
  return false;
}

bool read_request(SOCKET fd, const std::atomic<bool>* stop, std::string* pending,
                  FaultRequest* req) {
  size_t head_end;
  char buf[16384];
  while ((head_end = pending->find("\r\n\r\n")) == std::string::npos) {
    if (pending->size() > kLongestRequestHead) return false;
    if (!wait_readable(fd, stop)) return false;
    const int r = ::recv(fd, buf, sizeof buf, 0);
    if (r == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (r <= 0) return false;
    pending->append(buf, static_cast<size_t>(r));
  }
  const std::string head = pending->substr(0, head_end);
  pending->erase(0, head_end + 4);

  std::string_view rest(head);
  const size_t eol = rest.find("\r\n");
  const std::string_view line = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  *req = FaultRequest();
  req->method.assign(line.substr(0, sp1));
  req->target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req->version.assign(line.substr(sp2 + 1));
  while (!rest.empty()) {
    const size_t next = rest.find("\r\n");
    const std::string_view h = rest.substr(0, next);
    const size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      req->headers.emplace_back(std::string(trim(h.substr(0, colon))),
                                std::string(trim(h.substr(colon + 1))));
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
  return true;
}

}  // namespace

std::optional<std::string> FaultRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

struct FaultServer::State {
  SOCKET listen_fd = INVALID_SOCKET;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable wake;  // ends waits when stopping
  bool stopping = false;
  std::atomic<bool> stop_flag{false};  // stopping, readable without the lock
  std::set<SOCKET> open_fds;
  std::vector<std::thread> workers;
  std::map<std::string, std::shared_ptr<const FaultRoute>> routes;
  std::map<std::string, int> request_counts;
  std::map<std::string, FaultRequest> last_requests;
  std::map<std::string, int64_t> body_bytes;
  std::atomic<int> accepted{0};

  // Sleeps for d unless the server stops first; false when it stopped.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    return !wake.wait_for(lock, d, [this] { return stopping; });
  }

  void accept_loop();
  void serve_connection(SOCKET fd);
  // Answers one request; false when the connection must be closed afterwards.
  bool answer(SOCKET fd, const std::string& path, const FaultRequest& req, const FaultRoute* route);
  bool send_body(SOCKET fd, const std::string& path, const FaultRoute& route, std::string_view body);
  // send_all that adds what went out to the body bytes of path.
  bool send_counted(SOCKET fd, const std::string& path, const char* data, size_t n);
};

void FaultServer::State::accept_loop() {
  for (;;) {
    // Closing the listener does not reliably wake a blocked accept() under Wine.
    if (!wait_readable(listen_fd, &stop_flag)) return;
    const SOCKET fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd == INVALID_SOCKET) {
      if (WSAGetLastError() == WSAECONNRESET) continue;
      return;  // the listener was closed
    }
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) {
      ::closesocket(fd);
      return;
    }
    accepted.fetch_add(1);
    u_long non_blocking = 1;
    ::ioctlsocket(fd, FIONBIO, &non_blocking);
    open_fds.insert(fd);
    workers.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void FaultServer::State::serve_connection(SOCKET fd) {
  std::string pending;  // bytes received and not yet consumed
  FaultRequest req;
  while (read_request(fd, &stop_flag, &pending, &req)) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    std::shared_ptr<const FaultRoute> route;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++request_counts[path];
      last_requests[path] = req;
      auto it = routes.find(path);
      if (it != routes.end()) route = it->second;
    }
    if (!answer(fd, path, req, route.get())) break;
    const auto connection = req.header("Connection");
    if (connection && equals_ignoring_case(*connection, "close")) break;
  }
  std::lock_guard<std::mutex> lock(mu);
  open_fds.erase(fd);
  ::closesocket(fd);
}

bool FaultServer::State::answer(SOCKET fd, const std::string& path, const FaultRequest& req,
                                const FaultRoute* route) {
  static const FaultRoute kMissing = [] {
    FaultRoute r;
    r.status = 404;
    r.acceptRanges.clear();
    return r;
  }();
  if (route == nullptr) route = &kMissing;
  if (route->drop) return false;
  if (route->headDelay.count() > 0 && !wait(route->headDelay)) return false;

  int status = route->status;
  // The compressed copy goes to requests that accept gzip and ask for no range, as a server
  // of precompressed files does, or to every request of a server that compresses anything.
  bool gzip = false;
  if (route->gzipBody) {
    std::string accept = req.header("Accept-Encoding").value_or("");
    for (char& c : accept) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    gzip = route->gzipAlways || (accept.find("gzip") != std::string::npos && !req.header("Range"));
  }
  std::string_view body = gzip ? std::string_view(*route->gzipBody) : std::string_view(route->body);
  std::string content_range;
  if (status == 200 && !route->ignoreRanges) {
    if (const auto range = req.header("Range")) {
      const int64_t size = static_cast<int64_t>(body.size());
      int64_t first = 0;
      int64_t last = 0;
      switch (parse_range(*range, size, &first, &last)) {
        case RangeAsk::kWhole:
          break;
        case RangeAsk::kUnsatisfiable:
          status = 416;
          body = std::string_view();
          content_range = "bytes */" + std::to_string(size);
          break;
        case RangeAsk::kPart:
          status = 206;
          body = body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
          content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                          std::to_string(size);
          break;
      }
    }
  }
  if (status == 206 && route->contentRange) content_range = *route->contentRange;

  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!route->acceptRanges.empty()) head += "Accept-Ranges: " + route->acceptRanges + "\r\n";
  if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
  if (!route->location.empty()) head += "Location: " + route->location + "\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\n";
  if (route->gzipBody) head += "Vary: Accept-Encoding\r\n";
  if (route->close) head += "Connection: close\r\n";
  for (const auto& [name, value] : route->headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (route->headLineGap.count() > 0) {
    // A line at a time, as a server that drips its head to hold a client would send it.
    for (size_t at = 0; at < head.size();) {
      const size_t end = head.find("\r\n", at) + 2;
      if (at > 0 && !wait(route->headLineGap)) return false;
      if (!send_all(fd, head.data() + at, end - at, &stop_flag)) return false;
      at = end;
    }
  } else if (!send_all(fd, head.data(), head.size(), &stop_flag)) {
    return false;
  }
  if (req.method == "HEAD") return !route->close;

  if (!send_body(fd, path, *route, body)) return false;
  return !route->close;
}

bool FaultServer::State::send_counted(SOCKET fd, const std::string& path, const char* data, size_t n) {
  while (n > 0) {
    const int w = send_some(fd, data, n, &stop_flag);
    if (w <= 0) return false;
    {
      std::lock_guard<std::mutex> lock(mu);
      body_bytes[path] += w;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool FaultServer::State::send_body(SOCKET fd, const std::string& path, const FaultRoute& route,
                                   std::string_view body) {
  // Bytes past the declared length go out in the same stream, right behind the body, as
  // a server that miscounts would send them.
  std::string joined;
  std::string_view stream = body;
  if (!route.overrun.empty()) {
    joined.reserve(body.size() + route.overrun.size());
    joined.append(body).append(route.overrun);
    stream = joined;
  }
  size_t limit = stream.size();
  const bool truncated =
      route.truncateAfter >= 0 && static_cast<size_t>(route.truncateAfter) < body.size();
  if (truncated) limit = static_cast<size_t>(route.truncateAfter);
  const size_t slice = route.bytesPerSecond > 0
                           ? static_cast<size_t>(std::max<int64_t>(1, route.bytesPerSecond / 20))
                           : limit;
  bool paused = route.pauseAfter < 0;
  size_t sent = 0;
  while (sent < limit) {
    if (!paused && sent == static_cast<size_t>(route.pauseAfter)) {
      paused = true;
      if (!wait(route.pause)) return false;
    }
    size_t step = std::min(limit - sent, slice);
    if (!paused) step = std::min(step, static_cast<size_t>(route.pauseAfter) - sent);
    if (!send_counted(fd, path, stream.data() + sent, step)) return false;
    sent += step;
    if (route.bytesPerSecond > 0) {
      const auto gap = std::chrono::milliseconds(static_cast<int64_t>(step) * 1000 /
                                                 route.bytesPerSecond);
      if (!wait(gap)) return false;
    }
  }
  return !truncated;
}

FaultServer::FaultServer() : state_(std::make_unique<State>()) {
  static const bool winsock_ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;  // never cleaned up: lives with the process
  }();
  if (!winsock_ready) throw std::runtime_error("fault server: WSAStartup failed");
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) throw std::runtime_error("fault server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(fd);
    throw std::runtime_error("fault server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  state_->listen_fd = fd;
  state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
}

FaultServer::~FaultServer() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    s.stop_flag.store(true);
  }
  s.wake.notify_all();
  ::closesocket(s.listen_fd);  // wakes accept()
  s.acceptor.join();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (SOCKET fd : s.open_fds) ::shutdown(fd, SD_BOTH);  // the workers see the stop flag too
  }
  // No worker is added once the acceptor has returned.
  for (std::thread& t : s.workers) t.join();
}

std::string FaultServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FaultServer::set_route(const std::string& path, FaultRoute route) {
  auto shared = std::make_shared<const FaultRoute>(std::move(route));
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->routes[path] = std::move(shared);
}

void FaultServer::set_body(const std::string& path, std::string body) {
  FaultRoute route;
  route.body = std::move(body);
  set_route(path, std::move(route));
}

int FaultServer::connections() const { return state_->accepted.load(); }

int FaultServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->request_counts.find(path);
  return it == state_->request_counts.end() ? 0 : it->second;
}

int64_t FaultServer::body_bytes(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->body_bytes.find(path);
  return it == state_->body_bytes.end() ? 0 : it->second;
}

int64_t FaultServer::body_bytes_total() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  int64_t sum = 0;
  for (const auto& [path, n] : state_->body_bytes) sum += n;
  return sum;
}

std::optional<FaultRequest> FaultServer::last_request(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->last_requests.find(path);
  if (it == state_->last_requests.end()) return std::nullopt;
  return it->second;
}

}  // namespace kex::test
