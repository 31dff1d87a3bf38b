// Removal of what a committed install leaves in its transaction directory: the staging
// area (empty after a first install, whose folders moved whole) and the backups of the
// files an update replaced, which can be most of a client.
//
// Nothing there is needed once the journal is gone, so the removal is off the install's
// way: worker threads remove the subtrees side by side from the commit on, and the
// transaction waits for them only when it is dropped, before it releases the lock. The
// game is startable from the commit. If the process ends first (killed, a crash, a power
// cut), whatever is left sits in the transaction directory without a journal; the next
// install's begin recovers nothing from it and removes it before it stages anything, so
// a half-removed tree is never read.
#pragma once

#include <memory>
#include <string>

namespace kex {

class LeftoverRemoval {
 public:
  // Starts removing dir (the whole tree). Removes it on the caller's thread when no
  // worker can be started.
  explicit LeftoverRemoval(const std::string& dir);
  // Waits for the workers and removes what they left (the emptied folders).
  ~LeftoverRemoval();
  LeftoverRemoval(const LeftoverRemoval&) = delete;
  LeftoverRemoval& operator=(const LeftoverRemoval&) = delete;

 private:
  struct Work;
  std::unique_ptr<Work> work_;
};

}  // namespace kex
