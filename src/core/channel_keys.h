// The publisher keys the launcher trusts: those built in (KEX_CHANNEL_KEYS) and those of
// the settings ("channelKeys").
#pragma once

#include <string>
#include <vector>

namespace kex {

// The key lines of a list separated by spaces, commas or semicolons.
std::vector<std::string> channel_key_lines(const std::string& list);

// Configures the signature check with the built-in keys and settings_keys, its state in
// this user's cache folder. REQUIRES: called at start-up, before any check.
void configure_channel_trust(const std::vector<std::string>& settings_keys);

}  // namespace kex
