// HTTP requests over libcurl: the POSIX side of net/http.h.
//
// How the platform concepts of the interface map here:
//  - A thread's session and connection are one CURL easy handle per thread, whose cache
//    holds a single connection (CURLOPT_MAXCONNECTS 1). The thread remembers the host and
//    port it is connected to and destroys the handle when a request names another one or
//    an exchange failed: libcurl's own eviction picks the connection idle longest, in whole
//    milliseconds, so on a fast network it may keep the old connection and close the new.
//  - "The user's static proxy settings" are the standard proxy environment variables, which
//    libcurl reads for every transfer: http_proxy, https_proxy (or HTTPS_PROXY), all_proxy
//    and no_proxy. Nothing discovers proxies automatically.
//  - The system certificate store is libcurl's default CA bundle (and CA directory) of the
//    distribution. It is parsed once per process into one shared OpenSSL X509_STORE,
//    together with the extra CA file, and every TLS context of every thread uses that
//    store: parsing the bundle for each new connection would cost more CPU than the
//    transfer's decryption on a fast network.
//  - Send and receive timeouts are one stall limit: the transfer fails when no byte has
//    arrived for that long since the request went out (or since the last byte). libcurl's
//    low-speed check is not used for it: it averages over a window of several seconds, so a
//    stall right after a fast start would only be noticed twice as late. The connect
//    timeout covers name resolution as well. A head deadline is checked by the same
//    progress callback, until the head is handed to the sink: it spans every redirect hop
//    and leaves the body alone.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fs/scoped_generic.h"
#include "fs/ascii.h"
#include "fs/utf8.h"
#include "net/gzip_inflate.h"
#include "net/http.h"
#include "net/rate_limit.h"

namespace kex {
namespace {

constexpr char kUserAgent[] = "Talvik-KexLauncher/1.2";
constexpr size_t kLongestHost = 255;
constexpr size_t kLongestTarget = 2046;
constexpr long kMaxRedirects = 10;
// Large receive blocks: downloads write each block straight to disk and hash it, so fewer,
// bigger callbacks are cheaper.
constexpr long kReceiveBlock = 128 * 1024;

struct CurlEasyTraits {
  using value_type = CURL*;
  static value_type invalid() { return nullptr; }
  static void close(value_type h) { curl_easy_cleanup(h); }
};
using CurlEasy = ScopedGeneric<CurlEasyTraits>;

struct CurlUrlTraits {
  using value_type = CURLU*;
  static value_type invalid() { return nullptr; }
  static void close(value_type u) { curl_url_cleanup(u); }
};
using CurlUrl = ScopedGeneric<CurlUrlTraits>;

struct CurlSlistTraits {
  using value_type = curl_slist*;
  static value_type invalid() { return nullptr; }
  static void close(value_type l) { curl_slist_free_all(l); }
};
using CurlSlist = ScopedGeneric<CurlSlistTraits>;

struct CurlTextTraits {
  using value_type = char*;
  static value_type invalid() { return nullptr; }
  static void close(value_type s) { curl_free(s); }
};
using CurlText = ScopedGeneric<CurlTextTraits>;

// The calling thread's transport: its handle, which owns the thread's one connection, and
// the host and port that connection is for. The handle is rebuilt lazily after a drop.
struct ThreadTransport {
  CurlEasy easy;
  std::string host;
  std::string port;

  void drop() {
    easy.reset();
    host.clear();
    port.clear();
  }
};
thread_local ThreadTransport t_transport;

std::string& extra_ca_file() {
  static std::string path;
  return path;
}

// libcurl's global state is set up once and never torn down: worker threads may still own
// handles while the process exits.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lengths are counted in UTF-16 units, so a URL is accepted or refused alike on every
// platform (the WinHTTP side measures the UTF-16 form). The text is valid UTF-8 here.
size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // one unit per code point...
    if (c >= 0xF0) ++n;           // ...two above U+FFFF
  }
  return n;
}

// One component of a parsed URL; false when it is absent.
bool url_part(CURLU* u, CURLUPart part, std::string* out, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return false;
  CurlText text(raw);
  out->assign(text.get());
  return true;
}

// Where a request goes.
struct Origin {
  bool https = false;
  std::string host;
  std::string port;  // the URL's, or the scheme's default
};

// Parses and checks a request URL before anything touches the network. An invalid
// handle means the URL is refused.
CurlUrl checked_url(const char* url, Origin* origin) {
  if (url == nullptr || !utf8_is_valid(url)) return CurlUrl();
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return CurlUrl();

  std::string scheme, path, query;
  if (!url_part(u.get(), CURLUPART_SCHEME, &scheme)) return CurlUrl();
  if (ascii_iequals(scheme, "https")) {
    origin->https = true;
  } else if (ascii_iequals(scheme, "http")) {
    origin->https = false;
  } else {
    return CurlUrl();
  }
  if (!url_part(u.get(), CURLUPART_HOST, &origin->host) || origin->host.empty() ||
      utf16_length(origin->host) > kLongestHost ||
      !url_part(u.get(), CURLUPART_PORT, &origin->port, CURLU_DEFAULT_PORT)) {
    return CurlUrl();
  }
  url_part(u.get(), CURLUPART_PATH, &path);
  size_t target = utf16_length(path);
  if (url_part(u.get(), CURLUPART_QUERY, &query)) target += 1 + utf16_length(query);
  if (target > kLongestTarget) return CurlUrl();

  // Credentials in a URL are never sent anywhere.
  if (curl_url_set(u.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK) {
    return CurlUrl();
  }
  return u;
}

bool append_header(CurlSlist* list, const char* line) {
  curl_slist* head = curl_slist_append(list->get(), line);
  if (head == nullptr) return false;
  list->release();
  list->reset(head);
  return true;
}

bool build_request_headers(int64_t range_start, int64_t range_end, HttpEncoding encoding, CurlSlist* out) {
  const bool gzip = encoding == HttpEncoding::kGzip;
  if (!append_header(out, gzip ? "Accept-Encoding: gzip" : "Accept-Encoding: identity")) return false;
  char range[96];
  if (range_end >= 0) {
    std::snprintf(range, sizeof range, "Range: bytes=%lld-%lld",
                  static_cast<long long>(range_start), static_cast<long long>(range_end));
  } else if (range_start <= 0) {
    return true;
  } else {
    std::snprintf(range, sizeof range, "Range: bytes=%lld-", static_cast<long long>(range_start));
  }
  return append_header(out, range);
}

using Clock = std::chrono::steady_clock;

// State of one request while libcurl runs it.
struct Exchange {
  HttpSink* sink = nullptr;
  Clock::duration stall_limit{};
  Clock::time_point last_byte;  // or when the request went out
  Clock::time_point head_due = Clock::time_point::max();  // the head deadline, if any
  std::string url;              // URL of the response being read (changes with redirects)
  HttpHead head;                // head being read
  std::string location;         // its Location, empty when none
  bool delivered = false;       // on_head was called
  uint32_t status = 0;          // status given to on_head
  bool stopped_at_head = false;
  bool stopped_in_body = false;
  bool redirect_refused = false;
  bool decode_failed = false;
  HttpEncoding encoding = HttpEncoding::kIdentity;
  std::unique_ptr<GzipInflater> inflater;  // while a decoded body is read
  std::exception_ptr thrown;
};

// libcurl passes bodies through as sent (CURLOPT_HTTP_CONTENT_DECODING off); a gzip body
// a kGzip request gets is decoded here, by the same code as on the WinHTTP side.
bool is_gzip(std::string_view content_encoding) {
  return ascii_iequals(content_encoding, "gzip") || ascii_iequals(content_encoding, "x-gzip");
}

bool deliver_head(Exchange* ex) {
  ex->delivered = true;
  ex->status = ex->head.status;
  try {
    if (ex->encoding == HttpEncoding::kGzip && is_gzip(ex->head.contentEncoding)) {
      ex->head.decoded = true;
      ex->inflater = std::make_unique<GzipInflater>();
    }
    if (!ex->sink->on_head(ex->head)) {
      ex->stopped_at_head = true;
      return false;
    }
  } catch (...) {
    ex->thrown = std::current_exception();
    return false;
  }
  return true;
}

// Decides whether libcurl may follow a redirect from ex->url to ex->location, and when it
// may, moves ex->url to the target. Only http and https are followed, and never from https
// down to http at any hop of a chain. The target is resolved the way libcurl resolves it.
bool may_follow(Exchange* ex) {
  CurlUrl u(curl_url());
  std::string from_scheme, to_scheme, target;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, ex->url.c_str(), 0) != CURLUE_OK ||
      !url_part(u.get(), CURLUPART_SCHEME, &from_scheme)) {
    return false;
  }
  // Setting a second URL on the handle resolves it against the first.
  if (curl_url_set(u.get(), CURLUPART_URL, ex->location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK ||
      !url_part(u.get(), CURLUPART_SCHEME, &to_scheme) ||
      !url_part(u.get(), CURLUPART_URL, &target)) {
    return false;
  }
  const bool to_https = ascii_iequals(to_scheme, "https");
  if (!to_https && !ascii_iequals(to_scheme, "http")) return false;
  if (ascii_iequals(from_scheme, "https") && !to_https) return false;
  ex->url = std::move(target);
  return true;
}

void append_joined(std::string* field, std::string_view value) {
  if (!field->empty()) field->append(", ");
  field->append(value);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int64_t parse_content_length(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "HTTP/1.1 206 Partial Content" -> 206; 0 when unreadable.
uint32_t parse_status_line(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  uint32_t status = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + static_cast<uint32_t>(line[i] - '0');
  }
  return status;
}

// Takes one line of a response head; false stops the transfer.
bool take_header_line(Exchange* ex, std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    ex->head = HttpHead();
    ex->head.status = parse_status_line(line);
    ex->location.clear();
    return true;
  }
  if (line.empty()) {
    const uint32_t status = ex->head.status;
    if (status >= 100 && status < 200) return true;  // interim answer, the real one follows
    if (status >= 300 && status < 400 && !ex->location.empty()) {
      // libcurl follows every 3xx that names a Location; let it only where we allow it.
      if (may_follow(ex)) return true;
      ex->redirect_refused = true;
      deliver_head(ex);
      return false;  // the refused redirect is the answer; its body is not wanted
    }
    return deliver_head(ex);
  }

  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (ascii_iequals(name, "Content-Length")) {
    if (ex->head.contentLength < 0) ex->head.contentLength = parse_content_length(value);
  } else if (ascii_iequals(name, "Content-Range")) {
    append_joined(&ex->head.contentRange, value);
  } else if (ascii_iequals(name, "Accept-Ranges")) {
    append_joined(&ex->head.acceptRanges, value);
  } else if (ascii_iequals(name, "Content-Encoding")) {
    append_joined(&ex->head.contentEncoding, value);
  } else if (ascii_iequals(name, "Location")) {
    if (ex->location.empty()) ex->location.assign(value);
  }
  return true;
}

// libcurl is C: nothing may unwind through it, so every exception is carried out in the
// Exchange and rethrown once the transfer is over.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  Exchange* ex = static_cast<Exchange*>(user);
  ex->last_byte = Clock::now();
  if (ex->delivered) return n;  // trailers after a chunked body
  try {
    return take_header_line(ex, trim(std::string_view(data, n))) ? n : 0;
  } catch (...) {
    ex->thrown = std::current_exception();
    return 0;
  }
}

size_t on_body_block(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  Exchange* ex = static_cast<Exchange*>(user);
  // Held back here, the block's successors stay in the socket. The stall clock starts
  // after the wait: the time is ours, not the server's.
  rate_limit_take(n);
  ex->last_byte = Clock::now();
  if (n == 0) return 0;
  // A body always follows a delivered head; should the transport ever hand one over
  // without, the head read so far is the one that belongs to it.
  if (!ex->delivered && !deliver_head(ex)) return 0;
  try {
    if (ex->inflater) {
      auto pass = [](const void* block, size_t block_size, void* exchange) {
        return static_cast<Exchange*>(exchange)->sink->on_body(block, block_size);
      };
      switch (ex->inflater->feed(data, n, pass, ex)) {
        case GzipInflater::Status::kOk:
          return n;
        case GzipInflater::Status::kStopped:
          ex->stopped_in_body = true;
          return 0;
        default:
          ex->decode_failed = true;
          return 0;
      }
    }
    if (!ex->sink->on_body(data, n)) {
      ex->stopped_in_body = true;
      return 0;
    }
  } catch (...) {
    ex->thrown = std::current_exception();
    return 0;
  }
  return n;
}

// Called on every connection (each hop of a redirect too) right before the request is
// sent: the stall clock starts here, so a slow connect does not eat into it.
int on_request_ready(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->last_byte = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called at least about once a second while a transfer runs, bytes or not.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Exchange* ex = static_cast<const Exchange*>(user);
  const Clock::time_point now = Clock::now();
  if (!ex->delivered && now >= ex->head_due) return 1;
  return now - ex->last_byte > ex->stall_limit ? 1 : 0;  // non-zero aborts
}

// The process's certificate store: the system bundle plus the extra CA file. Built on
// first use; null when the system bundle cannot be read or the extra file is unusable, in
// which case every TLS connection fails rather than trusting less or more than intended.
X509_STORE* shared_cert_store(CURL* any_handle) {
  static std::once_flag once;
  static X509_STORE* store = nullptr;
  std::call_once(once, [any_handle] {
    char* ca_file = nullptr;
    char* ca_path = nullptr;
    curl_easy_getinfo(any_handle, CURLINFO_CAINFO, &ca_file);
    curl_easy_getinfo(any_handle, CURLINFO_CAPATH, &ca_path);
    X509_STORE* s = X509_STORE_new();
    bool ok = s != nullptr && (ca_file || ca_path);
    if (ok && ca_file) ok = X509_STORE_load_file(s, ca_file) == 1;
    if (ok && ca_path) X509_STORE_load_path(s, ca_path);  // hashed directory, looked up lazily
    if (ok && !extra_ca_file().empty()) ok = X509_STORE_load_file(s, extra_ca_file().c_str()) == 1;
    ERR_clear_error();
    if (ok) {
      store = s;
    } else {
      X509_STORE_free(s);
    }
  });
  return store;
}

// Runs for every TLS connection of a transfer, redirect hops included. The store is built
// at the process's first TLS connection.
CURLcode use_shared_store(CURL* curl, void* ssl_ctx, void*) {
  X509_STORE* store = shared_cert_store(curl);
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

bool configure(CURL* h, CURLU* url, bool https, HttpVerb verb, HttpTimeouts timeouts, curl_slist* headers,
               Exchange* ex) {
  const bool short_set = timeouts == HttpTimeouts::kShort;
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };

  set(curl_easy_setopt(h, CURLOPT_CURLU, url));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects));
  // The header callback already refuses downgrades hop by hop; this keeps libcurl itself
  // from leaving https should that check ever be bypassed.
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https"));
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, short_set ? 5000L : 10000L));
  set(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_request_ready));
  set(curl_easy_setopt(h, CURLOPT_PREREQDATA, ex));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, ex));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(rate_limit_block(kReceiveBlock))));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  // Certificates come from the shared store only; libcurl must not load its own copy. Set
  // for plain http too: a redirect may lead on to https, and that hop must trust exactly
  // what a first request to it would.
  set(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_store));
  // A proxy's answer to CONNECT is not the server's head.
  set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, ex));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_block));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, ex));
  if (verb == HttpVerb::kHead) {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  }
  return ok;
}

// The end of a transfer as the interface reports it: the one place libcurl's results are
// interpreted.
HttpResult classify(CURLcode rc, const Exchange& ex) {
  if (ex.stopped_at_head) return {HttpOutcome::kStoppedAfterHead, ex.status};
  if (ex.redirect_refused) return {HttpOutcome::kCompleted, ex.status};
  if (ex.stopped_in_body) return {HttpOutcome::kStoppedInBody, ex.status};
  if (!ex.delivered) return {HttpOutcome::kNoResponse, 0};
  // A decoded body must end where its gzip stream does; one cut short is not the document.
  const bool cut_short = ex.inflater && !ex.inflater->complete();
  if (rc == CURLE_OK && !ex.decode_failed && !cut_short) return {HttpOutcome::kCompleted, ex.status};
  // A head arrived, so whatever failed (CURLE_PARTIAL_FILE for an early close,
  // CURLE_ABORTED_BY_CALLBACK for a stall, CURLE_RECV_ERROR...) broke the body.
  return {HttpOutcome::kBodyFailed, ex.status};
}

}  // namespace

HttpResult http_request(HttpVerb verb, const char* url, int64_t range_start, int64_t range_end,
                        HttpTimeouts timeouts, HttpSink* sink, std::chrono::milliseconds head_deadline,
                        HttpEncoding encoding) {
  Origin origin;
  CurlUrl checked = checked_url(url, &origin);
  if (!checked) return {HttpOutcome::kUrlRejected, 0};

  Exchange ex;
  ex.sink = sink;
  const bool ranged = range_end >= 0 || range_start > 0;
  ex.encoding = verb == HttpVerb::kGet && !ranged ? encoding : HttpEncoding::kIdentity;
  ex.stall_limit = timeouts == HttpTimeouts::kShort ? std::chrono::seconds(5)
                                                    : std::chrono::seconds(15);
  if (!url_part(checked.get(), CURLUPART_URL, &ex.url)) return {HttpOutcome::kUrlRejected, 0};

  ThreadTransport& t = t_transport;
  if (t.host != origin.host || t.port != origin.port) t.drop();
  if (!t.easy) {
    global_init_once();
    t.easy.reset(curl_easy_init());
    if (!t.easy) return {HttpOutcome::kNoResponse, 0};
    t.host = origin.host;
    t.port = origin.port;
  }
  CURL* h = t.easy.get();

  CurlSlist headers;
  if (!build_request_headers(range_start, range_end, ex.encoding, &headers)) {
    return {HttpOutcome::kNoResponse, 0};
  }
  CURLcode rc = CURLE_FAILED_INIT;
  ex.last_byte = Clock::now();
  if (head_deadline.count() > 0) ex.head_due = ex.last_byte + head_deadline;
  if (configure(h, checked.get(), origin.https, verb, timeouts, headers.get(), &ex)) {
    rc = curl_easy_perform(h);
  }
  // Between requests the handle keeps only its connection; nothing of this call (URL,
  // header list, callbacks' data) may stay referenced by it.
  curl_easy_reset(h);
  HttpResult result = classify(rc, ex);

  if (ex.thrown || result.outcome == HttpOutcome::kNoResponse ||
      result.outcome == HttpOutcome::kBodyFailed) {
    t.drop();
  }
  if (ex.thrown) std::rethrow_exception(ex.thrown);
  return result;
}

void http_drop_connection() { t_transport.drop(); }

void http_release_thread_handles() { t_transport.drop(); }

void http_set_extra_ca_file(const char* path) {
  extra_ca_file().assign(path == nullptr ? "" : path);
}

}  // namespace kex
