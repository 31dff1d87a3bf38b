// HTTP requests over WinHTTP: the Windows side of net/http.h.
//
// How the interface's concepts map here:
//  - A thread's transport is one WinHTTP session with one connect handle. WinHTTP pools
//    sockets per session, not per connect handle, so the session is what holds the
//    connection: replacing the connection (another host, port or scheme, a failed
//    exchange, http_drop_connection) closes the session too and the next request opens a
//    new one. Only the proxy settings, read once per thread, outlive it.
//  - "The user's static proxy settings" are the manual proxy and bypass list of the
//    current user's Internet settings. Automatic detection and configuration scripts are
//    never consulted: a user who has only those set is connected directly.
//  - Redirects are followed here, not by WinHTTP: that is the only way to refuse the step
//    from https down to http at every hop and to count hops across hosts.
//  - Timeouts: the receive timeout applies to each wait for bytes, so it is a stall limit.
//    Bodies are read with WinHttpQueryDataAvailable first, so a read never waits for more
//    than what has arrived. A head deadline shortens every wait for a head (and for the
//    small body of a redirect that is followed) to what is left of it and is checked
//    between reads; the final answer's body has the plain stall limit.
//  - Certificates: WinHTTP verifies the chain against the system store and the host name.
//    With an extra CA file, WinHTTP is told to accept an unknown root only, and the chain
//    is verified here, before the response is read, against the system roots plus the
//    file's certificates; the host name check stays on in both places.
//  - Compressed bodies: WinHTTP is left to pass bodies through as sent (its own
//    decompression, WINHTTP_OPTION_DECOMPRESSION, is not turned on: Wine does not decode,
//    and a decoder that differs by platform would make the two sides disagree about what a
//    broken body is). A kGzip request names gzip itself and its gzip body is decoded here,
//    by the same code as on the libcurl side.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/ascii.h"
#include "fs/utf8.h"
#include "net/gzip_inflate.h"
#include "net/http.h"
#include "net/rate_limit.h"

namespace kex {
namespace {

constexpr wchar_t kUserAgent[] = L"Talvik-KexLauncher/1.2";
constexpr size_t kLongestHost = 255;
constexpr size_t kLongestTarget = 2046;
constexpr int kMaxRedirects = 10;
// Downloads write each block straight to disk and hash it: fewer, bigger blocks are cheaper.
constexpr DWORD kReceiveBlock = 128 * 1024;
// A redirect's own body is read and thrown away up to this size so that its connection
// can serve the next hop; a larger one is cut off with its connection.
constexpr DWORD kLargestDrainedBody = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct Timeouts {
  int resolve, connect, send, receive;  // milliseconds
};
constexpr Timeouts kShortTimeouts{5000, 5000, 5000, 5000};
constexpr Timeouts kLongTimeouts{8000, 10000, 15000, 15000};

// ---- text -------------------------------------------------------------------------------

// Strict: invalid UTF-8 fails.
bool to_wide(std::string_view s, std::wstring* out) {
  out->clear();
  if (s.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                    static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                             out->data(), n) == n;
}

std::string to_utf8(std::wstring_view w) {
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The request target goes out as ASCII: every byte of a non-ASCII character is
// percent-encoded from its UTF-8 form, so the server sees the same bytes whatever code page
// WinHTTP would otherwise pick.
std::wstring ascii_target(std::wstring_view target) {
  static const char kHex[] = "0123456789ABCDEF";
  std::wstring out;
  out.reserve(target.size());
  size_t i = 0;
  while (i < target.size()) {
    if (target[i] < 0x80) {
      out.push_back(target[i++]);
      continue;
    }
    size_t j = i;
    while (j < target.size() && target[j] >= 0x80) ++j;
    for (unsigned char b : to_utf8(target.substr(i, j - i))) {
      out.push_back(L'%');
      out.push_back(static_cast<wchar_t>(kHex[b >> 4]));
      out.push_back(static_cast<wchar_t>(kHex[b & 15]));
    }
    i = j;
  }
  return out;
}

// ---- URLs -------------------------------------------------------------------------------

// Where a request goes and what it asks for.
struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query as sent
};

// Checks a request URL before anything touches the network.
bool check_url(const std::string& url, Target* out) {
  if (!utf8_is_valid(url.c_str())) return false;
  std::wstring wide;
  if (!to_wide(url, &wide) || wide.empty()) return false;

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Non-zero lengths with null pointers ask for pointers into the text. No scheme text,
  // user name or password: credentials in a URL are never sent anywhere.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
  if (parts.nScheme == INTERNET_SCHEME_HTTPS) {
    out->https = true;
  } else if (parts.nScheme == INTERNET_SCHEME_HTTP) {
    out->https = false;
  } else {
    return false;
  }
  if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0 ||
      parts.dwHostNameLength > kLongestHost) {
    return false;
  }
  out->host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out->port = parts.nPort;

  std::wstring target;
  if (parts.lpszUrlPath != nullptr) target.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  target.erase(std::min(target.find(L'#'), target.size()));  // a fragment is never sent
  if (target.size() > kLongestTarget) return false;
  if (target.empty() || target[0] != L'/') target.insert(target.begin(), L'/');
  out->object = ascii_target(target);
  return true;
}

size_t scheme_length(std::string_view url) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (url.empty() || !((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) {
    return 0;
  }
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return 0;
  }
  return 0;
}

// The absolute URL a Location value names, resolved against the URL that answered with it.
// Empty when it cannot be made out.
std::string resolve_location(const std::string& base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) {
    location.remove_prefix(1);
  }
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) {
    location.remove_suffix(1);
  }
  if (location.empty()) return std::string();
  if (scheme_length(location) > 0) return std::string(location);

  const size_t scheme_end = scheme_length(base);  // base is an http(s) URL that was checked
  if (scheme_end == 0 || base.compare(scheme_end, 3, "://") != 0) return std::string();
  if (location.substr(0, 2) == "//") return base.substr(0, scheme_end + 1) + std::string(location);

  const size_t authority_end = std::min(base.find_first_of("/?#", scheme_end + 3), base.size());
  const std::string origin = base.substr(0, authority_end);
  std::string path = base.substr(authority_end);
  path.erase(std::min(path.find('#'), path.size()));
  if (location.front() == '#') return origin + path;
  path.erase(std::min(path.find('?'), path.size()));
  if (path.empty()) path.push_back('/');
  if (location.front() == '/') return origin + std::string(location);
  if (location.front() == '?') return origin + path + std::string(location);
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

// ---- handles and per-thread state -------------------------------------------------------

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_ = nullptr;
};

struct ProxySettings {
  bool read = false;
  std::wstring proxy;   // empty: connect directly
  std::wstring bypass;
};

// Only the manual proxy of the user's settings is taken; the strings WinHTTP hands out
// are freed here whatever is used.
ProxySettings read_static_proxy() {
  ProxySettings s;
  s.read = true;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    if (ie.lpszProxy != nullptr && ie.lpszProxy[0] != L'\0') {
      s.proxy = ie.lpszProxy;
      if (ie.lpszProxyBypass != nullptr) s.bypass = ie.lpszProxyBypass;
    }
    if (ie.lpszAutoConfigUrl != nullptr) GlobalFree(ie.lpszAutoConfigUrl);
    if (ie.lpszProxy != nullptr) GlobalFree(ie.lpszProxy);
    if (ie.lpszProxyBypass != nullptr) GlobalFree(ie.lpszProxyBypass);
  }
  return s;
}

// The calling thread's transport. The session owns the socket pool, so it is the
// connection; `connect` names the host it belongs to.
struct ThreadTransport {
  ProxySettings proxy;
  Handle session;
  Handle connect;
  std::wstring host;
  INTERNET_PORT port = 0;
  bool https = false;

  void drop() {
    connect.reset();
    session.reset();
    host.clear();
    port = 0;
  }

  bool open_session() {
    if (!proxy.read) proxy = read_static_proxy();
    HINTERNET s;
    if (proxy.proxy.empty()) {
      s = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0);
    } else {
      s = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
                      proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), 0);
    }
    if (s == nullptr) return false;
    session = Handle(s);
    DWORD none = 0;  // HTTP/1.1 only; older systems do not know the option, which is fine
    WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &none, sizeof none);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(s, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    return true;
  }

  // The connect handle for t, reusing the thread's when it is for the same origin.
  HINTERNET connection_for(const Target& t) {
    if (connect && host == t.host && port == t.port && https == t.https) return connect.get();
    drop();
    if (!open_session()) return nullptr;
    HINTERNET c = WinHttpConnect(session.get(), t.host.c_str(), t.port, 0);
    if (c == nullptr) {
      drop();
      return nullptr;
    }
    connect = Handle(c);
    host = t.host;
    port = t.port;
    https = t.https;
    return c;
  }
};
// Held by pointer so that nothing runs at thread exit: thread-local destructors run under
// the loader lock, where closing WinHTTP handles can hang the process. Threads release
// their transport themselves (http_release_thread_handles); one that does not leaves it to
// the end of the process.
thread_local ThreadTransport* t_transport = nullptr;

ThreadTransport& transport() {
  if (t_transport == nullptr) t_transport = new ThreadTransport();
  return *t_transport;
}

// ---- the extra CA file ------------------------------------------------------------------

struct ExtraTrust {
  bool failed = false;        // a file was named and could not be loaded
  HCERTSTORE store = nullptr;  // its certificates; null when none
};

ExtraTrust& extra_trust() {
  static ExtraTrust trust;
  return trust;
}

bool read_whole_file(const char* path, std::string* out) {
  std::wstring wide;
  if (!to_wide(path, &wide)) return false;
  HANDLE f = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(f, &size) && size.QuadPart < (16 << 20);
  if (ok) {
    out->assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    ok = out->empty() ||
         (ReadFile(f, out->data(), static_cast<DWORD>(out->size()), &got, nullptr) &&
          got == out->size());
  }
  CloseHandle(f);
  return ok;
}

// Every "CERTIFICATE" block of a PEM text into a new memory store. Null when the text
// holds none or any of them is damaged: trusting part of what was asked for would be a
// quiet surprise.
HCERTSTORE load_pem_certificates(const std::string& pem) {
  static const std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string_view kEnd = "-----END CERTIFICATE-----";
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  int added = 0;
  size_t at = 0;
  bool ok = true;
  while (ok && (at = pem.find(kBegin, at)) != std::string::npos) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) {
      ok = false;
      break;
    }
    const size_t block_end = end + kEnd.size();
    const std::string block = pem.substr(at, block_end - at);
    DWORD der_size = 0;
    ok = CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &der_size, nullptr, nullptr) &&
         der_size > 0;
    std::vector<BYTE> der(der_size);
    ok = ok && CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                    CRYPT_STRING_BASE64HEADER, der.data(), &der_size, nullptr,
                                    nullptr);
    ok = ok && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), der_size,
                                                CERT_STORE_ADD_USE_EXISTING, nullptr);
    if (ok) ++added;
    at = block_end;
  }
  if (!ok || added == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

// Verifies the server's certificate of a request that WinHTTP let through with an unknown
// root: the chain must be valid for a TLS server of that host name and end at a system
// root or at one of the extra certificates.
bool server_certificate_trusted(HINTERNET request, const std::wstring& host) {
  const ExtraTrust& trust = extra_trust();
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) ||
      cert == nullptr) {
    return false;
  }
  // The peer's intermediates and the extra certificates, for building the chain.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  bool ok = extra != nullptr;
  ok = ok && CertAddStoreToCollection(extra, trust.store, 0, 0);
  if (ok && cert->hCertStore != nullptr) CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);

  static LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ok = ok && CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain) &&
       chain != nullptr && chain->cChain > 0;

  bool extra_root = false;
  if (ok) {
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      const CERT_CHAIN_ELEMENT* root = simple->rgpElement[simple->cElement - 1];
      PCCERT_CONTEXT found = CertFindCertificateInStore(
          trust.store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root->pCertContext, nullptr);
      if (found != nullptr) {
        CertFreeCertificateContext(found);
        extra_root = true;
        errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
      }
    }
    ok = errors == CERT_TRUST_NO_ERROR;
  }
  if (ok) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = extra_root ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
         status.dwError == 0;
  }
  if (chain != nullptr) CertFreeCertificateChain(chain);
  if (extra != nullptr) CertCloseStore(extra, 0);
  CertFreeCertificateContext(cert);
  return ok;
}

// ---- one exchange -----------------------------------------------------------------------

// Time left of a deadline, as a WinHTTP timeout that never exceeds limit. Callers check for
// expiry first, so the result is at least 1 ms.
int bounded(int limit, const Clock::time_point* deadline) {
  if (deadline == nullptr) return limit;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, limit));
}

bool expired(const Clock::time_point* deadline) {
  return deadline != nullptr && Clock::now() >= *deadline;
}

// A header's values, repeated ones joined with ", "; empty when absent.
std::string query_text(HINTERNET request, DWORD what) {
  std::string joined;
  DWORD index = 0;
  std::wstring buf(256, L'\0');
  for (;;) {
    DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    const DWORD before = index;
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &bytes,
                             &index)) {
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
      buf.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      index = before;
      continue;
    }
    if (!joined.empty()) joined.append(", ");
    joined.append(to_utf8(std::wstring_view(buf.data(), bytes / sizeof(wchar_t))));
    if (index == before) break;  // guard: WinHTTP did not move on
  }
  return joined;
}

int64_t parse_content_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::wstring request_headers(int64_t range_start, int64_t range_end, HttpEncoding encoding) {
  wchar_t buf[192];
  if (range_end >= 0) {
    std::swprintf(buf, 192, L"Accept-Encoding: identity\r\nRange: bytes=%lld-%lld\r\n",
                  static_cast<long long>(range_start), static_cast<long long>(range_end));
  } else if (range_start <= 0) {
    std::swprintf(buf, 192, encoding == HttpEncoding::kGzip ? L"Accept-Encoding: gzip\r\n"
                                                            : L"Accept-Encoding: identity\r\n");
  } else {
    std::swprintf(buf, 192, L"Accept-Encoding: identity\r\nRange: bytes=%lld-\r\n",
                  static_cast<long long>(range_start));
  }
  return buf;
}

bool is_gzip(std::string_view content_encoding) {
  return ascii_iequals(content_encoding, "gzip") || ascii_iequals(content_encoding, "x-gzip");
}

// Sends one request on the thread's transport and waits for its head. Null on failure;
// *error then holds the Win32 error.
Handle send_request(const Target& t, HttpVerb verb, const std::wstring& headers,
                    const Timeouts& limits, const Clock::time_point* deadline, DWORD* error) {
  *error = ERROR_SUCCESS;
  const ExtraTrust& trust = extra_trust();
  if (t.https && trust.failed) {
    *error = ERROR_WINHTTP_SECURE_FAILURE;
    return Handle();
  }
  HINTERNET connect = transport().connection_for(t);
  if (connect == nullptr) {
    *error = GetLastError();
    return Handle();
  }
  Handle request(WinHttpOpenRequest(connect, verb == HttpVerb::kHead ? L"HEAD" : L"GET",
                                    t.object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    t.https ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    *error = GetLastError();
    return Handle();
  }
  HINTERNET r = request.get();
  DWORD none = 0;
  WinHttpSetOption(r, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &none, sizeof none);
  // No cookies, no automatic logons or credential prompts, and redirects are ours.
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION |
                   WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(r, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  const bool verify_here = t.https && trust.store != nullptr;
  if (verify_here) {
    // Only an unknown root is let through, and only to be judged below; dates, host name
    // and usage stay WinHTTP's to check as well.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
      *error = GetLastError();
      return Handle();
    }
  }
  if (expired(deadline)) {
    *error = ERROR_WINHTTP_TIMEOUT;
    return Handle();
  }
  if (!WinHttpSetTimeouts(r, bounded(limits.resolve, deadline), bounded(limits.connect, deadline),
                          bounded(limits.send, deadline), bounded(limits.receive, deadline))) {
    *error = GetLastError();
    return Handle();
  }
  // The wait for the head has a limit of its own, which the receive timeout does not
  // cover everywhere. Windows applies it to the whole head, so a head has to arrive within
  // the receive limit (and within what is left of a deadline); a head is a few hundred
  // bytes, so only a server that holds it back on purpose is refused.
  DWORD head_wait = static_cast<DWORD>(bounded(limits.receive, deadline));
  WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_wait, sizeof head_wait);
  if (!WinHttpSendRequest(r, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0)) {
    *error = GetLastError();
    return Handle();
  }
  if (verify_here && !server_certificate_trusted(r, t.host)) {
    *error = ERROR_WINHTTP_SECURE_INVALID_CA;
    return Handle();
  }
  if (!WinHttpReceiveResponse(r, nullptr)) {
    *error = GetLastError();
    return Handle();
  }
  return request;
}

// Waits for the next bytes of a body: how many can be read at once, 0 at its end.
bool next_block_size(HINTERNET request, const Timeouts& limits, const Clock::time_point* deadline,
                     DWORD* available) {
  if (expired(deadline)) {
    SetLastError(ERROR_WINHTTP_TIMEOUT);
    return false;
  }
  if (deadline != nullptr) {
    DWORD wait = static_cast<DWORD>(bounded(limits.receive, deadline));
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
  }
  *available = 0;
  return WinHttpQueryDataAvailable(request, available) != FALSE;
}

void drain_small_body(HINTERNET request, const Timeouts& limits,
                      const Clock::time_point* deadline) {
  std::vector<char> sink(8192);
  DWORD total = 0;
  DWORD available = 0;
  while (total <= kLargestDrainedBody && next_block_size(request, limits, deadline, &available) &&
         available > 0) {
    DWORD got = 0;
    if (!WinHttpReadData(request, sink.data(),
                         std::min<DWORD>(available, static_cast<DWORD>(sink.size())), &got) ||
        got == 0) {
      return;
    }
    total += got;
  }
}

bool is_redirect(uint32_t status) { return status >= 300 && status < 400; }

}  // namespace

HttpResult http_request(HttpVerb verb, const char* url, int64_t range_start, int64_t range_end,
                        HttpTimeouts timeouts, HttpSink* sink, std::chrono::milliseconds head_deadline,
                        HttpEncoding encoding) {
  Target target;
  if (url == nullptr || !check_url(url, &target)) return {HttpOutcome::kUrlRejected, 0};

  const Timeouts& limits = timeouts == HttpTimeouts::kShort ? kShortTimeouts : kLongTimeouts;
  Clock::time_point deadline_at;
  const Clock::time_point* until = nullptr;
  if (head_deadline.count() > 0) {
    deadline_at = Clock::now() + head_deadline;
    until = &deadline_at;
  }
  if (verb == HttpVerb::kHead || range_end >= 0 || range_start > 0) encoding = HttpEncoding::kIdentity;
  const std::wstring headers = request_headers(range_start, range_end, encoding);
  ThreadTransport& thread = transport();

  std::string current = url;
  Handle request;
  HttpHead head;
  for (int hop = 0;; ++hop) {
    DWORD error = ERROR_SUCCESS;
    request = send_request(target, verb, headers, limits, until, &error);
    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (request && !WinHttpQueryHeaders(request.get(),
                                        WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                                        WINHTTP_NO_HEADER_INDEX)) {
      request.reset();
    }
    if (!request) {
      thread.drop();
      return {HttpOutcome::kNoResponse, 0};
    }
    head = HttpHead();
    head.status = status;

    std::string location;
    if (is_redirect(status)) location = query_text(request.get(), WINHTTP_QUERY_LOCATION);
    if (location.empty()) break;

    // Only http and https are followed, and never from https down to http.
    const std::string next = resolve_location(current, location);
    Target next_target;
    if (next.empty() || !check_url(next, &next_target) || (target.https && !next_target.https)) {
      break;  // the redirect itself is the answer
    }
    if (hop == kMaxRedirects) {
      request.reset();
      thread.drop();
      return {HttpOutcome::kNoResponse, 0};
    }
    if (verb != HttpVerb::kHead) drain_small_body(request.get(), limits, until);
    request.reset();
    current = next;
    target = std::move(next_target);
  }

  HINTERNET r = request.get();
  head.contentLength = parse_content_length(query_text(r, WINHTTP_QUERY_CONTENT_LENGTH));
  head.contentRange = query_text(r, WINHTTP_QUERY_CONTENT_RANGE);
  head.acceptRanges = query_text(r, WINHTTP_QUERY_ACCEPT_RANGES);
  head.contentEncoding = query_text(r, WINHTTP_QUERY_CONTENT_ENCODING);
  head.decoded = encoding == HttpEncoding::kGzip && is_gzip(head.contentEncoding);
  const bool refused_redirect = is_redirect(head.status) &&
                                !query_text(r, WINHTTP_QUERY_LOCATION).empty();

  // A sink that throws gets its connection dropped and its exception back.
  auto fail_with = [&](std::exception_ptr e) {
    request.reset();
    thread.drop();
    std::rethrow_exception(e);
  };
  bool go_on = false;
  try {
    go_on = sink->on_head(head);
  } catch (...) {
    fail_with(std::current_exception());
  }
  if (!go_on) return {HttpOutcome::kStoppedAfterHead, head.status};
  if (refused_redirect || verb == HttpVerb::kHead) return {HttpOutcome::kCompleted, head.status};

  // With a declared length the body ends there: bytes past it are not part of it, even
  // from a transport that would hand them over (one reading a "Connection: close" answer
  // to its end), and a body that ends before it was cut off.
  const bool bodiless = head.status == 204 || head.status == 304;
  const int64_t declared = bodiless ? -1 : head.contentLength;
  // The head deadline is over; the waits it shortened get the whole stall limit back.
  if (until != nullptr) {
    DWORD wait = static_cast<DWORD>(limits.receive);
    WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
  }
  std::unique_ptr<GzipInflater> inflater;
  if (head.decoded) inflater = std::make_unique<GzipInflater>();
  bool decode_failed = false;
  auto pass = [](const void* data, size_t n, void* user) { return static_cast<HttpSink*>(user)->on_body(data, n); };
  std::vector<char> block(kReceiveBlock);
  int64_t received = 0;
  while (declared < 0 || received < declared) {
    DWORD available = 0;
    if (!next_block_size(r, limits, nullptr, &available)) break;
    if (available == 0) {
      if (declared >= 0) break;  // ended early
      if (inflater && !inflater->complete()) break;  // the gzip stream was cut short
      return {HttpOutcome::kCompleted, head.status};
    }
    DWORD want = std::min<DWORD>(available, static_cast<DWORD>(rate_limit_block(kReceiveBlock)));
    if (declared >= 0) want = static_cast<DWORD>(std::min<int64_t>(want, declared - received));
    // Taken before the read, so a waiting transfer leaves its bytes with the server.
    rate_limit_take(want);
    DWORD got = 0;
    if (!WinHttpReadData(r, block.data(), want, &got)) break;
    if (got == 0) break;  // nothing although bytes were said to be there
    received += got;
    try {
      if (!inflater) {
        go_on = sink->on_body(block.data(), got);
      } else {
        const GzipInflater::Status st = inflater->feed(block.data(), got, pass, sink);
        go_on = st == GzipInflater::Status::kOk;
        decode_failed = !go_on && st != GzipInflater::Status::kStopped;
      }
    } catch (...) {
      fail_with(std::current_exception());
    }
    if (decode_failed) break;
    if (!go_on) return {HttpOutcome::kStoppedInBody, head.status};
  }
  if (!decode_failed && declared >= 0 && received == declared && (!inflater || inflater->complete())) {
    return {HttpOutcome::kCompleted, head.status};
  }
  request.reset();
  thread.drop();
  return {HttpOutcome::kBodyFailed, head.status};
}

void http_drop_connection() {
  if (t_transport != nullptr) t_transport->drop();
}

void http_release_thread_handles() {
  delete t_transport;  // closes its handles
  t_transport = nullptr;
}

void http_set_extra_ca_file(const char* path) {
  ExtraTrust& trust = extra_trust();
  if (trust.store != nullptr) CertCloseStore(trust.store, 0);
  trust = ExtraTrust();
  if (path == nullptr || path[0] == '\0') return;
  std::string pem;
  if (read_whole_file(path, &pem)) trust.store = load_pem_certificates(pem);
  trust.failed = trust.store == nullptr;
}

}  // namespace kex
