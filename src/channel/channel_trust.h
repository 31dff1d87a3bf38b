// Whose channel the launcher installs from: the publisher's signature on the pointer.
//
// With no trusted key configured nothing is checked and nothing is stored. With one or
// more, the check reads "simple/latest.json.sig" from the channel's base URLs (the one that
// served the pointer first) and accepts the pointer only when the document is well formed,
// signed by a trusted key, names the pointer's exact bytes, has not expired, and carries a
// sequence not below the one last accepted for its key (the same sequence only with the
// same pointer). It runs before the pointer is read, so a refused channel downloads and
// writes nothing into the game directory.
//
// What was accepted is remembered per key (sequence and pointer digest) in a state file in
// a per-user folder only this user can change, "<user cache>/KexLauncher-channel-trust",
// and in a copy at "<game directory>/.launcher-cache/channel-trust.json". The higher of the
// two counts, so losing either does not reopen a rollback. A next key named by an accepted
// document is trusted from then on, but only as the per-user copy remembers it: the game
// directory may be writable by others, and a key is never taken from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/update_session.h"

namespace kex {

struct ChannelTrustConfig {
  std::vector<std::string> keys;  // public key lines; one that does not parse trusts nothing
  std::string stateDir;           // the per-user state folder; empty: none can be kept
};

// REQUIRES: called at start-up, before any thread checks a channel.
void channel_trust_configure(const ChannelTrustConfig& config);

// True when at least one key line is configured.
bool channel_trust_enabled();

// The signature check of pointer (fetched from base URL served_by) at time now (seconds
// since 1970 UTC). 1 when accepted (or nothing is configured), else 0 with one message in
// err saying what was refused. On acceptance the state is stored; a state that cannot be
// stored refuses the channel (its protection would be lost).
int channel_trust_check(const UpdateSession* s, const std::string& pointer, int served_by, int64_t now, char* err,
                        size_t err_size);

// Name of the state file in both folders.
inline constexpr char kTrustStateName[] = "channel-trust.json";
inline constexpr char kTrustStateDirName[] = "KexLauncher-channel-trust";

}  // namespace kex
