// The one record of a launcher run: which game directory is served, where packages
// come from, what is installed, what the channel offers, and whether the user asked to
// stop. Created once by the start-up and passed by pointer to every operation. It is
// plain data shared by every layer; the functions that initialise it live in the core.
//
// Threads: fields are written by the thread running the current operation; the front
// end reads them only after that operation ended. cancelRequested is the exception: any
// thread may set it, long steps poll it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "session/channel_pointer.h"

namespace kex {

inline constexpr int MAX_BASE_URLS = 4;
inline constexpr size_t GAME_ROOT_MAX_BYTES = 1024;

struct UpdateSession {
  char gameRoot[GAME_ROOT_MAX_BYTES] = {};  // absolute, no trailing separator
  char baseUrls[MAX_BASE_URLS][256] = {};   // tried in order; no trailing slash
  int32_t baseUrlCount = 0;
  char clientExeVersion[32] = {};
  char installedVersion[32] = {};
  char installedRevision[16] = {};
  int32_t clientExeFound = 0;
  char locateNotice[320] = {};
  ChannelPointer channel;
  char launcherNotice[256] = {};
  int32_t clientUpdateAvailable = 0;
  int32_t selfUpdateDisabled = 0;
  int32_t launcherUpdateRequired = 0;
  int64_t downloadEstimate = 0;
  // A request to stop the running update or self-update. Any thread may set it; read
  // and write it only through the two functions below.
  int32_t cancelRequested = 0;
};

inline void session_set_cancel(UpdateSession* s, bool on) {
  std::atomic_ref<int32_t>(s->cancelRequested).store(on ? 1 : 0, std::memory_order_relaxed);
}
inline bool session_cancel_requested(const UpdateSession* s) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(s->cancelRequested)).load(std::memory_order_relaxed) != 0;
}

// Releases what the channel record holds and zeroes it, except checkCompleted and
// clientReleaseValid, which the check clears itself.
inline void session_cleanup(UpdateSession* s) {
  ChannelPointer& c = s->channel;
  int32_t checked = c.checkCompleted;
  int32_t valid = c.clientReleaseValid;
  c = ChannelPointer{};
  c.checkCompleted = checked;
  c.clientReleaseValid = valid;
}

}  // namespace kex
