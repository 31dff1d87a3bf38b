// HTTP requests on Windows. Placeholder until the WinHTTP side is written.
#include "net/http.h"

namespace kex {

HttpResult http_request(HttpVerb, const char*, int64_t, int64_t, HttpTimeouts, HttpSink*,
                        std::chrono::milliseconds) {
  return HttpResult{};
}
void http_drop_connection() {}
void http_release_thread_handles() {}
void http_set_extra_ca_file(const char*) {}

}  // namespace kex
