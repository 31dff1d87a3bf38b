#include "install/net_config.h"

#include <new>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/path_rules.h"

#ifndef KEX_GAME_SERVER_HOST
#define KEX_GAME_SERVER_HOST "game.example.invalid"
#endif
#ifndef KEX_AUTH_BASE_URL
#define KEX_AUTH_BASE_URL "https://auth.example.invalid"
#endif

namespace kex {
namespace {

constexpr std::string_view kNetworkHeader = "[Network]";
constexpr std::string_view kUseConfigKey = "UseConfig=";
constexpr std::string_view kUseConfigLine = "UseConfig=True";
constexpr std::string_view kIpAddressKey = "IPAddress=";
constexpr std::string_view kPortKey = "Port=";
constexpr std::string_view kPortLine = "Port=27000";
constexpr std::string_view kCrLf = "\r\n";

enum class ManagedKey { kNone, kUseConfig, kIpAddress, kPort };

// Which managed key a line of a Network section sets, by its prefix (ASCII case ignored).
ManagedKey managed_key(std::string_view content) {
  if (content.size() >= kUseConfigKey.size() && ascii_istarts_with(content, kUseConfigKey)) return ManagedKey::kUseConfig;
  if (content.size() >= kIpAddressKey.size() && ascii_istarts_with(content, kIpAddressKey)) return ManagedKey::kIpAddress;
  if (content.size() >= kPortKey.size() && ascii_istarts_with(content, kPortKey)) return ManagedKey::kPort;
  return ManagedKey::kNone;
}

// True when a managed line already holds the value the launcher needs and stays as written.
bool holds_required_value(ManagedKey key, std::string_view content, std::string_view host) {
  switch (key) {
    case ManagedKey::kUseConfig:
      return content.size() == kUseConfigLine.size() && ascii_iequals(content, kUseConfigLine);
    case ManagedKey::kIpAddress:
      return content.substr(kIpAddressKey.size()) == host;
    case ManagedKey::kPort:
      return content.substr(kPortKey.size()) == "27000";
    case ManagedKey::kNone:
      break;
  }
  return true;
}

std::string network_block(std::string_view host) {
  std::string block = "[Network]\r\nUseConfig=True\r\nIPAddress=";
  block += host;
  block += "\r\nPort=27000\r\n\r\n";
  return block;
}

}  // namespace

NetConfig net_config_defaults() { return NetConfig{KEX_GAME_SERVER_HOST, KEX_AUTH_BASE_URL}; }

std::string net_config_template(const NetConfig& config) {
  std::string text = network_block(config.game_server_host);
  text += "[Zuhaven]\r\nAuthBase=";
  text += config.auth_base_url;
  text += "\r\n";
  return text;
}

bool net_config_merge_text(std::string_view input, std::string_view host, std::string* out) {
  // A text file has no NUL. A file with one is not ours to read line by line: most often
  // the player's editor saved it as UTF-16, and cutting it at the first NUL would keep
  // one character of it.
  if (input.find('\0') != std::string_view::npos) return false;
  const std::string_view text = input;
  std::string merged;
  merged.reserve(text.size() + 1024);

  bool in_network = false;
  bool seen_network = false;
  bool seen_section = false;
  // A line above the first header that a Network section would rewrite: the player's own
  // value, which a block put in front would adopt into its section.
  bool adoptable_key_before_sections = false;
  bool has_useconfig = false;
  bool has_ipaddress = false;
  bool has_port = false;
  bool changed = false;

  const std::string ip_line = std::string(kIpAddressKey) + std::string(host);
  auto append_missing = [&] {
    if (!has_useconfig) {
      merged += kUseConfigLine;
      merged += kCrLf;
      changed = true;
    }
    if (!has_ipaddress) {
      merged += ip_line;
      merged += kCrLf;
      changed = true;
    }
    if (!has_port) {
      merged += kPortLine;
      merged += kCrLf;
      changed = true;
    }
  };

  size_t pos = 0;
  while (pos < text.size()) {
    // A line ends at LF, with a CR before it belonging to the ending. Splitting at the
    // first CR LF of the rest instead would swallow LF-ended lines before it into one
    // "line", and rewriting that line would lose them.
    const size_t lf = text.find('\n', pos);
    size_t content_end = lf == std::string_view::npos ? text.size() : lf;
    const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf != std::string_view::npos && content_end > pos && text[content_end - 1] == '\r') --content_end;
    const std::string_view content = text.substr(pos, content_end - pos);
    const std::string_view ending = text.substr(content_end, next - content_end);
    pos = next;

    if (content.size() >= 2 && content[0] == '[') {
      seen_section = true;
      if (in_network) append_missing();
      // A key the file has in one Network section counts for every later one; keys the
      // merge adds do not.
      in_network = content.size() == kNetworkHeader.size() && ascii_iequals(content, kNetworkHeader);
      if (in_network) seen_network = true;
      merged += content;
      merged += ending;
      continue;
    }
    const ManagedKey key = content.size() < 2 ? ManagedKey::kNone : managed_key(content);
    if (!in_network || key == ManagedKey::kNone) {
      if (!seen_section && !holds_required_value(key, content, host)) adoptable_key_before_sections = true;
      merged += content;
    } else if (holds_required_value(key, content, host)) {
      merged += content;
    } else {
      merged += key == ManagedKey::kUseConfig ? kUseConfigLine : key == ManagedKey::kPort ? kPortLine : std::string_view(ip_line);
      changed = true;
    }
    if (in_network) {
      has_useconfig = has_useconfig || key == ManagedKey::kUseConfig;
      has_ipaddress = has_ipaddress || key == ManagedKey::kIpAddress;
      has_port = has_port || key == ManagedKey::kPort;
    }
    merged += ending;
  }

  if (!seen_network) {
    if (adoptable_key_before_sections) {
      // Lines above the first header belong to no section. A block put in front of them
      // would adopt them, and the next merge would overwrite the player's own "Port=1234"
      // there: the block goes after everything instead.
      if (!merged.empty() && merged.back() != '\n') merged += kCrLf;
      merged += network_block(host);
      *out = std::move(merged);
      return true;
    }
    // Also the case of an empty text: the block alone.
    *out = network_block(host);
    *out += merged;
    return true;
  }
  if (in_network && !(has_useconfig && has_ipaddress && has_port)) {
    const bool ends_with_newline = !text.empty() && text.back() == '\n';
    if (!has_useconfig) {
      // The leading CR LF puts the key on a line of its own.
      merged += kCrLf;
    } else if (!ends_with_newline) {
      merged += kCrLf;
    }
    append_missing();
    changed = true;
  }
  if (!changed) return false;
  *out = std::move(merged);
  return true;
}

void net_config_merge(const char* game_root, const NetConfig& config) {
  try {
    if (game_root == nullptr || fs_kind(game_root) != FsKind::kDirectory) return;
    char path[PATH_MAX_BYTES];
    if (!path_join_under(game_root, kNetConfigFileName, path, sizeof path)) return;
    if (fs_file_size(path) < 1) {
      const std::string text = net_config_template(config);
      fs_write_file(path, text.data(), text.size());
      return;
    }
    std::string text;
    if (!fs_read_file(path, kNetConfigMaxBytes, &text)) return;
    std::string merged;
    if (!net_config_merge_text(text, config.game_server_host, &merged)) return;
    fs_write_file(path, merged.data(), merged.size());
  } catch (const std::bad_alloc&) {
    // Out of memory: the file stays as it was.
  }
}

}  // namespace kex
