// libFuzzer target for the merge of "Kex2Config.ini", the game client's own configuration
// file: the player edits it, other tools write it, and the launcher rewrites its network
// section before every launch.
//
// The first byte picks the game server host from a table (hosts come from the deployment
// or the settings, which refuse control characters); the rest is the file. Besides memory
// safety the target checks the merged text:
//   - it has a [Network] section, the first one holds UseConfig=True, IPAddress=<host>
//     and Port=27000, and no Network section holds another value for those keys;
//   - every line the merge does not manage is still there, in the same order;
//   - merging it again changes nothing.
// A file with a NUL byte is not text and is left alone before it ever reaches the merge,
// so such inputs are skipped.
//
// Run: see tests/fuzz/CMakeLists.txt; seeds in tests/fuzz/net_config_seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fs/ascii.h"
#include "install/net_config.h"

namespace {

constexpr std::string_view kHosts[] = {
    "game.example.invalid",
    "10.0.0.7",
    "",
    "[Network]",
    "27000",
    "host with spaces and \xE4\xB8\xAD\xE6\x96\x87",
};
constexpr size_t kHostCount = sizeof kHosts / sizeof kHosts[0];

// The contents of the lines of text: a line ends at LF, and a CR right before the LF
// belongs to the ending.
std::vector<std::string_view> line_contents(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (lf != std::string_view::npos && end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return lines;
}

bool is_header(std::string_view line) { return line.size() >= 2 && line[0] == '['; }
bool is_network_header(std::string_view line) { return kex::ascii_iequals(line, "[Network]"); }
bool starts(std::string_view line, std::string_view key) {
  return line.size() >= key.size() && kex::ascii_iequals(line.substr(0, key.size()), key);
}
bool is_managed(std::string_view line) {
  return starts(line, "UseConfig=") || starts(line, "IPAddress=") || starts(line, "Port=");
}

// Lines the merge may add, drop or rewrite: blank lines, Network headers, managed keys.
std::vector<std::string_view> unmanaged(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view line : line_contents(text)) {
    if (!line.empty() && !is_network_header(line) && !is_managed(line)) kept.push_back(line);
  }
  return kept;
}

// The keys found stay found from one Network section to the next, so only the first
// must be whole; later ones may lack keys the first one has.
bool network_sections_complete(std::string_view text, std::string_view host) {
  bool seen = false, in_network = false, use = false, ip = false, port = false;
  auto section_ok = [&] { return !in_network || (use && ip && port); };
  for (std::string_view line : line_contents(text)) {
    if (is_header(line)) {
      if (in_network && !section_ok()) return false;
      in_network = is_network_header(line);
      seen = seen || in_network;
    } else if (in_network && line.size() >= 2) {
      if (starts(line, "UseConfig=")) {
        if (!kex::ascii_iequals(line, "UseConfig=True")) return false;
        use = true;
      } else if (starts(line, "IPAddress=")) {
        if (line.substr(10) != host) return false;
        ip = true;
      } else if (starts(line, "Port=")) {
        if (line.substr(5) != "27000") return false;
        port = true;
      }
    }
  }
  return seen && section_ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view host = kHosts[data[0] % kHostCount];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.find('\0') != std::string_view::npos) return 0;

  std::string merged;
  const bool changed = kex::net_config_merge_text(text, host, &merged);
  const std::string_view result = changed ? std::string_view(merged) : text;

  if (!network_sections_complete(result, host)) std::abort();
  if (unmanaged(result) != unmanaged(text)) std::abort();
  std::string again;
  if (kex::net_config_merge_text(result, host, &again)) std::abort();
  return 0;
}
