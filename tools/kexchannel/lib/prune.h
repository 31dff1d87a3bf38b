// Removing what the channel pointer no longer names.
#pragma once

#include <cstdint>
#include <string>

#include "kexchannel/lib/client_scan.h"

namespace kex::publisher {

struct PruneStats {
  int64_t filesRemoved = 0;
  int64_t bytesRemoved = 0;
  int64_t filesKept = 0;
};

// Removes every file under simple/releases/, simple/assets/ and simple/manifests/ that the
// current pointer (and the manifest it names) does not reference, leftovers of interrupted
// writes included, and the directories that end up empty. Refuses to touch anything while
// the pointer or its manifest has a problem: what a broken pointer names says nothing about
// what launchers still need. With dry_run only reports. Takes the channel's lock.
bool prune_channel(const std::string& channel_dir, bool dry_run, const NoticeFn& notice, PruneStats* stats,
                   std::string* err);

}  // namespace kex::publisher
