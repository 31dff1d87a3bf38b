#include "kexchannel/lib/serve.h"

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/path_rules.h"
#include "kexchannel/lib/gzip_copy.h"
#include "kexchannel/lib/range_answer.h"

namespace kex::publisher {
namespace {

constexpr size_t kBlock = 64 * 1024;
// A launcher downloads over up to twelve kept-alive connections, and each one holds a
// worker while it lives.
constexpr size_t kWorkers = 32;
constexpr char kBoundary[] = "00000000000000000001";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The body is a list of pieces: literal text (multipart headers) or a stretch of the file.
struct Piece {
  std::string text;
  int64_t start = 0;
  int64_t length = 0;  // for a file stretch; text pieces use text.size()
  bool fromFile = false;
  int64_t size() const { return fromFile ? length : static_cast<int64_t>(text.size()); }
};

std::string content_type(const std::string& path) {
  return path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0 ? "application/json"
                                                                           : "application/octet-stream";
}

std::string range_text(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end - 1) + "/" + std::to_string(size);
}

// The file of the channel that a request path names, or "" when there is none to serve:
// an unsafe path, a component beginning with '.', a link anywhere on the way (root is the
// channel's real path, so every link met is inside it), or something other than a regular
// file at the end.
std::string served_file(const std::string& root, const std::string& rel) {
  if (rel.empty() || !path_is_safe(rel.c_str())) return "";
  for (size_t start = 0; start < rel.size();) {
    if (rel[start] == '.') return "";
    const size_t slash = rel.find('/', start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  char path[PATH_MAX_BYTES];
  if (!path_join_under(root.c_str(), rel.c_str(), path, sizeof path)) return "";
  return fs_file_size(path) >= 0 ? path : "";
}

// Whether an Accept-Encoding value takes gzip: a "gzip" or "x-gzip" coding whose weight
// is not zero. "*" is not read as gzip: a client that names no coding gets what it asked.
bool accepts_gzip(std::string_view value) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    if (!ascii_iequals(coding, "gzip") && !ascii_iequals(coding, "x-gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim(item.substr(semi + 1));
    if (param.size() < 2 || ascii_lower(param[0]) != 'q' || param[1] != '=') return true;
    param.remove_prefix(2);
    // q=0, q=0., q=0.0, q=0.00, q=0.000 refuse it; any other weight takes it.
    bool zero = !param.empty() && param[0] == '0';
    for (size_t i = 1; zero && i < param.size(); ++i) zero = (i == 1 && param[i] == '.') || (i > 1 && param[i] == '0');
    if (!zero) return true;
  }
  return false;
}

void answer(const std::string& root, const httplib::Request& req, httplib::Response& res) {
  // The library cuts ranges on its own after a handler; the ranges are decided here, so
  // it must see none.
  const_cast<httplib::Request&>(req).ranges.clear();
  res.headers.clear();
  res.body.clear();
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    return;
  }
  std::string rel = req.path.size() > 1 ? req.path.substr(1) : "";
  std::string path = served_file(root, rel);
  int64_t size = path.empty() ? -1 : fs_file_size(path.c_str());
  if (size < 0) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }

  std::string type = content_type(rel);
  // A precompressed copy beside the file goes, whole, to a request that takes gzip and asks
  // for no range: a range of it would be no range of the file the client means.
  const std::string gz_path = served_file(root, rel + kGzipSuffix);
  const bool gzip = !gz_path.empty() && !req.has_header("Range") && accepts_gzip(req.get_header_value("Accept-Encoding"));
  if (gzip) {
    path = gz_path;
    size = fs_file_size(path.c_str());
    if (size < 0) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
  }

  std::vector<ByteRange> ranges;
  RangeVerdict verdict = range_answer(req.get_header_value("Range"), size, &ranges);
  std::vector<Piece> pieces;
  if (verdict == RangeVerdict::kUnsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_content("range not satisfiable\n", "text/plain");
    return;
  }
  if (verdict == RangeVerdict::kWhole) {
    res.status = 200;
    res.set_header("Accept-Ranges", "bytes");
    pieces.push_back({"", 0, size, true});
  } else if (ranges.size() == 1) {
    res.status = 206;
    res.set_header("Content-Range", range_text(ranges[0], size));
    pieces.push_back({"", ranges[0].start, ranges[0].end - ranges[0].start, true});
  } else {
    res.status = 206;
    for (const ByteRange& r : ranges) {
      pieces.push_back({std::string("\r\n--") + kBoundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " +
                        range_text(r, size) + "\r\n\r\n"});
      pieces.push_back({"", r.start, r.end - r.start, true});
    }
    pieces.push_back({std::string("\r\n--") + kBoundary + "--\r\n"});
    type = std::string("multipart/byteranges; boundary=") + kBoundary;
  }

  if (!gz_path.empty()) res.set_header("Vary", "Accept-Encoding");
  if (gzip) res.set_header("Content-Encoding", "gzip");

  int64_t length = 0;
  for (const Piece& p : pieces) length += p.size();
  if (length == 0) {
    res.set_content("", type);
    return;
  }
  std::shared_ptr<std::FILE> file(fs_open(path.c_str(), "rb"), FileCloser());
  if (!file) {
    res.status = 404;
    res.headers.clear();
    res.set_content("not found\n", "text/plain");
    return;
  }
  res.set_content_provider(
      static_cast<size_t>(length), type,
      [file, pieces = std::move(pieces)](size_t offset, size_t, httplib::DataSink& sink) {
        int64_t at = static_cast<int64_t>(offset);
        for (const Piece& p : pieces) {
          if (at >= p.size()) {
            at -= p.size();
            continue;
          }
          if (!p.fromFile) return sink.write(p.text.data() + at, static_cast<size_t>(p.size() - at));
          char buf[kBlock];
          size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, p.length - at));
          if (std::fseek(file.get(), static_cast<long>(p.start + at), SEEK_SET) != 0) return false;
          size_t got = std::fread(buf, 1, want, file.get());
          // A file that shrank while being sent ends the connection rather than the body
          // being padded with something else.
          return got == want && sink.write(buf, got);
        }
        return false;
      });
}

bool is_dotted_quad_loopback(const std::string& host) {
  int parts = 0;
  int first = -1;
  size_t i = 0;
  while (parts < 4) {
    size_t digits = 0;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 3) {
      value = value * 10 + (host[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (parts < 4) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  return i == host.size() && first == 127;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  if (host.size() == 9) {
    std::string lower = host;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "localhost") return true;
  }
  return host == "::1" || host == "[::1]" || is_dotted_quad_loopback(host);
}

struct ChannelServer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

ChannelServer::ChannelServer() : state_(std::make_unique<State>()) {}

ChannelServer::~ChannelServer() { stop(); }

bool ChannelServer::start(const ServeOptions& o, std::string* err) {
  // Links inside the channel are refused on the way to every file; the channel's own
  // path may pass through some, so they are resolved once here.
  std::error_code ec;
  const std::string root = std::filesystem::canonical(o.channelDir, ec).string();
  if (ec || fs_kind(root.c_str()) != FsKind::kDirectory) {
    *err = o.channelDir + ": not a directory";
    return false;
  }
  httplib::Server& s = state_->server;
  auto handler = [root](const httplib::Request& req, httplib::Response& res) { answer(root, req, res); };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  s.Patch(".*", handler);
  // A Range header the library cannot parse is refused by it before any handler runs;
  // such a request is answered here instead, the way the ranges are decided above.
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [root](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
        if (res.status != 416 || res.has_header("Content-Range")) return httplib::Server::HandlerResponse::Unhandled;
        answer(root, req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // The head and the body of an answer leave in separate writes. With Nagle's algorithm the
  // body of a small file then waits for the client's delayed acknowledgement of the head,
  // about 40 ms per request on a kept-alive connection. Accepted sockets inherit this.
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(1000);
  int port = o.port == 0 ? s.bind_to_any_port(o.host) : (s.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port <= 0) {
    *err = o.host + ":" + std::to_string(o.port) + ": cannot listen there";
    return false;
  }
  state_->port = port;
  state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
  return true;
}

int ChannelServer::port() const { return state_->port; }

void ChannelServer::wait() {
  if (state_->thread.joinable()) state_->thread.join();
}

void ChannelServer::stop() {
  state_->server.stop();
  wait();
}

}  // namespace kex::publisher
