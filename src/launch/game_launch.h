// Starting the game client.
//
// The launch starts "Client.exe" from the game directory once that directory holds a
// client and no install transaction is pending. Right before, it brings the client's
// network configuration in line and tells the client, through its environment, which
// launcher started it and which release is installed:
//   KEX_LAUNCHER_VERSION   the launcher version
//   KEX_LAUNCHER_FLAVOR    the launcher's edition tag
//   KEX_LAUNCH_MODE        "launcher"
//   KEX_INSTALLED_VERSION  the installed release; absent when unknown
//   KEX_INSTALLED_REVISION its revision; absent when none
// Every other variable is inherited. The environment is built for the child alone.
//
// On POSIX the Windows client runs through a runner command: KEX_GAME_RUNNER from the
// launcher's environment when set, else the configured runner, else "wine". The runner is
// found from the launcher's side, never from the game directory (see ProcessRequest).
#pragma once

#include <cstddef>
#include <string>

#include "install/net_config.h"
#include "launch/process.h"
#include "session/update_session.h"

namespace kex {

inline constexpr char kDefaultGameRunner[] = "wine";
inline constexpr char kGameRunnerVariable[] = "KEX_GAME_RUNNER";

struct GameLaunchOptions {
  NetConfig net_config = net_config_defaults();
  // The settings' "gameRunner"; empty for the default.
  std::string runner;
};

// The runner that a launch uses with these options and the current environment.
std::string game_runner(const GameLaunchOptions& options);

// Starts the client of session->gameRoot in its own session, with the game directory as
// working directory, and does not wait for it. Reads gameRoot, clientExeVersion,
// installedVersion and installedRevision. Returns true when the process was created (its
// id in *child when child is not null). Returns false with a message in msg (cut at a
// whole character to msg_size bytes) when there is no client (missing, empty, not a
// regular file, or a root that does not join), when an install journal exists, or when
// the process cannot be created; in the last case the configuration was already merged.
bool game_launch(const UpdateSession* session, const GameLaunchOptions& options, char* msg, size_t msg_size,
                 ProcessId* child = nullptr);

}  // namespace kex
