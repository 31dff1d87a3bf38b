/*
 * Builds the trusted key list from the built-in list and the settings keys, then hands it to the
 * signature check with a state directory under the user's cache folder.
 */
#include "core/channel_keys.h"

#include "channel/channel_trust.h"
#include "core/platform_paths.h"
#include "fs/fs.h"

#ifndef KEX_CHANNEL_KEYS
#define KEX_CHANNEL_KEYS ""
#endif

namespace kex {

std::vector<std::string> channel_key_lines(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  // The appended space flushes the last key without a check after the loop, and runs of separators
  // add nothing: "a,,b" gives two keys.
  for (char c : list + " ") {
    if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

void configure_channel_trust(const std::vector<std::string>& settings_keys) {
  ChannelTrustConfig c;
  c.keys = channel_key_lines(KEX_CHANNEL_KEYS);
  c.keys.insert(c.keys.end(), settings_keys.begin(), settings_keys.end());
  std::string cache;
  if (user_cache_directory(&cache)) c.stateDir = cache + kNativeSeparator + kTrustStateDirName;
  channel_trust_configure(c);
}

}  // namespace kex
