#include "core/headless_actions.h"

#include <cstdio>

#include "core/progress.h"
#include "update/client_update.h"

namespace kex {

int headless_client_update(UpdateSession* s) {
  std::puts("UPDATING");
  char err[512] = {};
  if (!client_update_run(s, headless_progress, s, err, sizeof err)) {
    std::printf("FAILED\n%s\n", err);
    return 2;
  }
  std::puts("SUCCESS");
  return 0;
}

}  // namespace kex
