// Stall limits of the WinHTTP client. Each case has to outlast the short stall limit (5 s),
// so the cases run side by side on their own threads; they are few and labelled slow.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "support/fault_server.h"

namespace kex {
namespace {

using namespace std::chrono_literals;
using test::FaultRoute;
using test::FaultServer;

class CollectingSink : public HttpSink {
 public:
  std::string body;
  bool on_head(const HttpHead&) override { return true; }
  bool on_body(const void* data, size_t n) override {
    body.append(static_cast<const char*>(data), n);
    return true;
  }
};

TEST(HttpWinhttpSlowTest, ShortTimeoutsBoundStallsButNotSlowTransfers) {
  FaultServer server;
  struct Row {
    const char* name;
    const char* path;
    FaultRoute route;
    HttpOutcome outcome;
  };
  // The stalls are well past the 5 s limit; the slow body takes about 7 s in all, but a
  // byte arrives every 100 ms.
  const Row rows[] = {
      {"no head", "/silent", {.body = "late", .headDelay = 9s}, HttpOutcome::kNoResponse},
      {"stall in body", "/stall",
       {.body = std::string(2000, 's'), .pauseAfter = 1000, .pause = 9s},
       HttpOutcome::kBodyFailed},
      {"slow body", "/slow", {.body = std::string(70, 'w'), .bytesPerSecond = 10},
       HttpOutcome::kCompleted},
  };
  for (const Row& row : rows) server.set_route(row.path, row.route);

  HttpResult results[std::size(rows)];
  std::string bodies[std::size(rows)];
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(rows); ++i) {
    threads.emplace_back([&, i] {
      CollectingSink sink;
      results[i] = http_request(HttpVerb::kGet, server.url(rows[i].path).c_str(), 0, -1,
                                HttpTimeouts::kShort, &sink);
      bodies[i] = sink.body;
      http_release_thread_handles();
    });
  }
  for (std::thread& t : threads) t.join();

  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].outcome, results[i].outcome);
    if (rows[i].outcome == HttpOutcome::kCompleted) {
      EXPECT_EQ(rows[i].route.body, bodies[i]);
    }
  }
}

}  // namespace
}  // namespace kex
