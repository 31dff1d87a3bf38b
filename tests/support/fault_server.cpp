// Written on plain POSIX sockets rather than a server library: the faults live below what
// such a library lets a handler do (close a connection without any answer, send more bytes
// than Content-Length, a Content-Range that does not match the body, count connections
// at accept time).
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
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

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads the next request head from a connection (request bodies are not expected). False
// when the peer closed, the connection failed, or the head is not HTTP.
bool read_request(int fd, std::string* pending, FaultRequest* req) {
  size_t head_end;
  char buf[16384];
  while ((head_end = pending->find("\r\n\r\n")) == std::string::npos) {
    if (pending->size() > kLongestRequestHead) return false;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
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
  int listen_fd = -1;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable wake;  // ends waits when stopping
  bool stopping = false;
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  std::map<std::string, std::shared_ptr<const FaultRoute>> routes;
  std::map<std::string, int> request_counts;
  std::map<std::string, FaultRequest> last_requests;
  std::map<std::string, int64_t> body_bytes;
  // Sends of a path under way: their bytes can reach the client before send() returns
  // here and they are counted, so the count waits for them (bounded, see settled_lock).
  std::map<std::string, int> sending;
  std::condition_variable counted;
  std::atomic<int> accepted{0};

  // The lock, once no send of path (or of any path, for an empty one) is under way, or
  // after a few seconds: a send that blocks on a client that stopped reading does not
  // hold the caller for longer.
  std::unique_lock<std::mutex> settled_lock(const std::string* path) {
    std::unique_lock<std::mutex> lock(mu);
    counted.wait_for(lock, std::chrono::seconds(5), [&] {
      if (path) {
        auto it = sending.find(*path);
        return it == sending.end() || it->second == 0;
      }
      return std::all_of(sending.begin(), sending.end(), [](const auto& e) { return e.second == 0; });
    });
    return lock;
  }

  // Sleeps for d unless the server stops first; false when it stopped.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    return !wake.wait_for(lock, d, [this] { return stopping; });
  }

  void accept_loop();
  void serve_connection(int fd);
  // Answers one request; false when the connection must be closed afterwards.
  bool answer(int fd, const std::string& path, const FaultRequest& req, const FaultRoute* route);
  bool send_body(int fd, const std::string& path, const FaultRoute& route, std::string_view body);
  // send_all that adds what went out to the body bytes of path.
  bool send_counted(int fd, const std::string& path, const char* data, size_t n);
};

void FaultServer::State::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    accepted.fetch_add(1);
    open_fds.insert(fd);
    workers.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void FaultServer::State::serve_connection(int fd) {
  std::string pending;  // bytes received and not yet consumed
  FaultRequest req;
  while (read_request(fd, &pending, &req)) {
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
  ::close(fd);
}

bool FaultServer::State::answer(int fd, const std::string& path, const FaultRequest& req,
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
      if (!send_all(fd, head.data() + at, end - at)) return false;
      at = end;
    }
  } else if (!send_all(fd, head.data(), head.size())) {
    return false;
  }
  if (req.method == "HEAD") return !route->close;

  if (!send_body(fd, path, *route, body)) return false;
  return !route->close;
}

bool FaultServer::State::send_counted(int fd, const std::string& path, const char* data, size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu);
    ++sending[path];
  }
  bool ok = true;
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      body_bytes[path] += w;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    --sending[path];
  }
  counted.notify_all();
  return ok;
}

bool FaultServer::State::send_body(int fd, const std::string& path, const FaultRoute& route,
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
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fault server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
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
  }
  s.wake.notify_all();
  ::shutdown(s.listen_fd, SHUT_RDWR);  // wakes accept()
  s.acceptor.join();
  ::close(s.listen_fd);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);  // wakes recv() and send()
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
  const auto lock = state_->settled_lock(&path);
  auto it = state_->body_bytes.find(path);
  return it == state_->body_bytes.end() ? 0 : it->second;
}

int64_t FaultServer::body_bytes_total() const {
  const auto lock = state_->settled_lock(nullptr);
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
