// Bringing the game directory to the client release the last update check recorded.
#pragma once

#include <cstddef>

#include "install/net_config.h"
#include "net/progress_callback.h"
#include "session/update_session.h"

namespace kex {

// The network section values written into the client's configuration by installs.
// Set once at start-up (deployment settings); defaults until then.
void client_update_set_net_config(const NetConfig& config);
const NetConfig& client_update_net_config();

// Downloads and installs the channel's client release. Holds ".launcher.lock" in the
// game root for the whole run, sweeps the download cache, checks free space, downloads
// every package (resuming what earlier runs left), installs them in one transaction and
// records the new identity in the session. Returns 1, or 0 with a message in err. Polls
// s->cancelRequested (cleared when the work begins). Runs on the calling thread; the
// download workers it starts have ended when it returns.
int client_update_run(UpdateSession* s, ProgressCallback progress, void* user, char* err, size_t err_size);

// After a successful install: the session records the channel's release as installed and
// reads the client's file version again. For the update paths.
void client_update_record_success(UpdateSession* s);

}  // namespace kex
