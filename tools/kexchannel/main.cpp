// kexchannel: publishes client and launcher releases as channel trees, verifies them the
// way launchers read them, and serves them for demos.
//
// Exit codes: 0 done, 1 the operation failed (or verify found problems), 64 bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kexchannel/lib/prune.h"
#include "kexchannel/lib/publish.h"
#include "kexchannel/lib/serve.h"
#include "kexchannel/lib/verify.h"
#include "sign_commands.h"

namespace {

using namespace kex::publisher;

// 64 is the sysexits value for bad usage.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

constexpr char kUsage[] =
    "usage: kexchannel <command> [options]\n"
    "\n"
    "commands:\n"
    "  publish           publish a client directory as the channel's client release\n"
    "  publish-launcher  add a launcher release to the channel, keeping the client release\n"
    "  verify            check a channel the way launchers read it\n"
    "  prune             remove what the channel pointer no longer references\n"
    "  serve             serve a channel over HTTP with byte ranges (demos, local tests)\n"
    "  keygen            make a signing key for channels\n"
    "  sign              sign the channel's pointer for launchers that hold the key\n"
    "\n"
    "kexchannel <command> --help describes a command.\n";

constexpr char kPublishHelp[] =
    "usage: kexchannel publish --client DIR --out CHANNEL --version V [--revision R]\n"
    "                          --schema 2|3|4 [--slot ID=PREFIX[,PREFIX...]]... [--chunk-size BYTES]\n"
    "                          [--piece-size BYTES]\n"
    "                          [--program-chunk-size BYTES] [--program-entries stored|deflated]\n"
    "                          [--sign-key FILE]\n"
    "\n"
    "Publishes the client in DIR (Client.exe and the other program files, and the shared\n"
    "trees Data/, Map/, Sound/, Localization/) as the client release of CHANNEL.\n"
    "  --schema 2   one shared package\n"
    "  --schema 3   shared packages by slot; --slot base=Data/,Localization/ names one\n"
    "               (default: one slot per shared tree)\n"
    "  --schema 4   a manifest of the shared files, each stored by content\n"
    "  --revision   \"r\" followed by 1 to 14 digits\n"
    "  --chunk-size largest chunk, 4096 to 25165824 bytes (default 25165824)\n"
    "  --piece-size schema 4: largest piece of the piece index of each shared file of at\n"
    "               least 1 MiB, 4096 to 4194304 bytes, 0 for none (default 131072)\n"
    "  --program-chunk-size\n"
    "               largest chunk of the program package (Client.exe and the files beside\n"
    "               it), 4096 to 25165824 bytes; default: 128 KiB for packages up to 32 MiB,\n"
    "               larger for larger ones, at most --chunk-size\n"
    "  --program-entries\n"
    "               stored (default): the program files stand in their package uncompressed,\n"
    "               so a release that changes part of Client.exe stores and moves only the\n"
    "               chunks around the change; deflated: a smaller package, but a change moves\n"
    "               everything of the file behind it\n"
    "Packages are cut into chunks stored by digest under simple/releases/, so what a later\n"
    "release repeats is stored and downloaded once. simple/latest.json is written last.\n"
    "The player's own files and hidden names in the root are left out, and said so.\n"
    "--sign-key signs the new pointer as `kexchannel sign` does (default lifetime).\n";

constexpr char kLauncherHelp[] =
    "usage: kexchannel publish-launcher --channel CHANNEL --launcher FILE --version V\n"
    "                                   [--platform win-x64|linux-x64] [--flavor TAG] [--chunk-size BYTES]\n"
    "                                   [--sign-key FILE]\n"
    "\n"
    "Adds launcher version V for one flavor (default zu) and platform (default win-x64,\n"
    "program KexLauncher.exe; linux-x64: KexLauncher) to the channel's pointer, keeping its\n"
    "client release. The pointer names one launcher version for all editions: releases of\n"
    "other editions with another version are dropped, and said so. --sign-key signs the new\n"
    "pointer as `kexchannel sign` does (default lifetime).\n";

constexpr char kVerifyHelp[] =
    "usage: kexchannel verify CHANNEL [--public-key PUBLIC_KEY]\n"
    "\n"
    "Applies the launcher's rules to simple/latest.json and the shared-files manifest, and\n"
    "checks that every chunk, asset and manifest is there with its published size and\n"
    "SHA-256. Prints each problem on a line; exits 1 when there is any.\n"
    "A signature document (simple/latest.json.sig) must name the pointer as it is and must not\n"
    "have expired; with --public-key it must also be that key's signature (and must exist).\n";

constexpr char kPruneHelp[] =
    "usage: kexchannel prune CHANNEL [--dry-run]\n"
    "\n"
    "Removes the chunks, assets and manifests that simple/latest.json no longer references.\n"
    "Launchers still downloading a replaced release lose what it needed: prune once they are\n"
    "done. Refuses while the pointer has problems.\n";

constexpr char kServeHelp[] =
    "usage: kexchannel serve CHANNEL [--port N] [--bind ADDRESS]\n"
    "\n"
    "Serves CHANNEL over HTTP (GET and HEAD, byte ranges) on 127.0.0.1 unless --bind says\n"
    "otherwise (with a warning for an address that is not a loopback one). Serves regular\n"
    "files inside CHANNEL only: no links, no names beginning with '.'. --port 0 (the\n"
    "default) takes a free port. Prints the base URL, then serves until stopped.\n";

// A cursor over the arguments after the program name; next does not check bounds, so callers test
// done first.
struct Args {
  std::vector<std::string> items;
  size_t at = 0;
  bool done() const { return at >= items.size(); }
  const std::string& next() { return items[at++]; }
};

// Prints the reason, a blank line and the help text to stderr, and returns the usage exit code for
// the caller to pass on.
int usage_error(const std::string& what, const char* help) {
  std::fprintf(stderr, "kexchannel: %s\n\n%s", what.c_str(), help);
  return kExitUsage;
}

bool take_value(Args& a, std::string* out) {
  if (a.done()) return false;
  *out = a.next();
  return true;
}

// Digits only, 1 to 12 of them, so the value is at most 999999999999 and cannot overflow; no sign
// or spaces. Zero passes, and each caller adds its own range checks.
bool parse_count(const std::string& text, int64_t* out) {
  if (text.empty() || text.size() > 12) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Flushes each line so it shows at once when stdout is a pipe, for example serve's URL line before
// the server blocks.
void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int run_publish(Args& a) {
  PublishOptions o;
  // Zero marks --schema as not given; the required-options check below relies on it.
  o.schema = 0;
  bool have_client = false, have_out = false, have_version = false;
  std::string sign_key;
  while (!a.done()) {
    std::string flag = a.next();
    std::string value;
    // --help counts only where a flag is expected; the comma returns 0 after printing.
    if (flag == "--help") return std::printf("%s", kPublishHelp), 0;
    // The value is taken before the flag is recognised, so an unknown option given last is
    // reported as needing a value.
    if (!take_value(a, &value)) return usage_error(flag + " needs a value", kPublishHelp);
    int64_t n = 0;
    if (flag == "--client") {
      o.clientDir = value, have_client = true;
    } else if (flag == "--out") {
      o.channelDir = value, have_out = true;
    } else if (flag == "--version") {
      o.version = value, have_version = true;
    } else if (flag == "--revision") {
      o.revision = value;
    } else if (flag == "--sign-key") {
      sign_key = value;
    } else if (flag == "--schema") {
      if (value != "2" && value != "3" && value != "4") return usage_error("--schema must be 2, 3 or 4", kPublishHelp);
      // The check above allows one character only, so this is the digit's value.
      o.schema = value[0] - '0';
    } else if (flag == "--slot") {
      SlotSpec slot;
      std::string err;
      if (!parse_slot_spec(value, &slot, &err)) return usage_error(err, kPublishHelp);
      o.slots.push_back(slot);
    } else if (flag == "--chunk-size") {
      if (!parse_count(value, &n)) return usage_error("--chunk-size needs a number of bytes", kPublishHelp);
      o.chunkSize = n;
    } else if (flag == "--piece-size") {
      if (!parse_count(value, &n)) return usage_error("--piece-size needs a number of bytes", kPublishHelp);
      o.pieceSize = n;
    } else if (flag == "--program-chunk-size") {
      // Zero is refused here; --chunk-size and --piece-size pass zero on, and the help gives
      // --piece-size 0 as no piece index.
      if (!parse_count(value, &n) || n == 0) {
        return usage_error("--program-chunk-size needs a number of bytes", kPublishHelp);
      }
      o.programChunkSize = n;
    } else if (flag == "--program-entries") {
      if (value != "stored" && value != "deflated") {
        return usage_error("--program-entries must be stored or deflated", kPublishHelp);
      }
      o.programStored = value == "stored";
    } else {
      return usage_error("unknown option " + flag, kPublishHelp);
    }
  }
  if (!have_client || !have_out || !have_version || o.schema == 0) {
    return usage_error("--client, --out, --version and --schema are required", kPublishHelp);
  }
  // The key is checked before publish_client runs, so a key that will not sign stops the command
  // before it publishes.
  if (!sign_key.empty() && check_sign_key(o.channelDir, sign_key) != 0) return kExitFailed;
  // Progress notices from the publisher are printed as they come.
  o.notice = print_line;
  PublishStats stats;
  std::string err;
  if (!publish_client(o, &stats, &err)) {
    std::fprintf(stderr, "kexchannel publish: %s\n", err.c_str());
    return kExitFailed;
  }
  // Signs only after a successful publish, and then the signing step's code becomes the exit code.
  return sign_key.empty() ? 0 : sign_after_publish(o.channelDir, sign_key);
}

int run_publish_launcher(Args& a) {
  LauncherPublishOptions o;
  bool have_channel = false, have_file = false, have_version = false;
  std::string sign_key;
  while (!a.done()) {
    std::string flag = a.next();
    std::string value;
    if (flag == "--help") return std::printf("%s", kLauncherHelp), 0;
    if (!take_value(a, &value)) return usage_error(flag + " needs a value", kLauncherHelp);
    int64_t n = 0;
    if (flag == "--channel") {
      o.channelDir = value, have_channel = true;
    } else if (flag == "--launcher") {
      o.launcherFile = value, have_file = true;
    } else if (flag == "--version") {
      o.version = value, have_version = true;
    } else if (flag == "--platform") {
      o.platform = value;
    } else if (flag == "--flavor") {
      o.flavor = value;
    } else if (flag == "--sign-key") {
      sign_key = value;
    } else if (flag == "--chunk-size") {
      if (!parse_count(value, &n)) return usage_error("--chunk-size needs a number of bytes", kLauncherHelp);
      o.chunkSize = n;
    } else {
      return usage_error("unknown option " + flag, kLauncherHelp);
    }
  }
  if (!have_channel || !have_file || !have_version) {
    return usage_error("--channel, --launcher and --version are required", kLauncherHelp);
  }
  // Same order as in publish: the key is checked first, and signing follows only a successful
  // publish.
  if (!sign_key.empty() && check_sign_key(o.channelDir, sign_key) != 0) return kExitFailed;
  o.notice = print_line;
  PublishStats stats;
  std::string err;
  if (!publish_launcher(o, &stats, &err)) {
    std::fprintf(stderr, "kexchannel publish-launcher: %s\n", err.c_str());
    return kExitFailed;
  }
  return sign_key.empty() ? 0 : sign_after_publish(o.channelDir, sign_key);
}

int run_verify(Args& a) {
  std::string channel, public_key;
  while (!a.done()) {
    std::string item = a.next();
    if (item == "--help") return std::printf("%s", kVerifyHelp), 0;
    if (item == "--public-key") {
      if (!take_value(a, &public_key)) return usage_error("--public-key needs a value", kVerifyHelp);
      continue;
    }
    // One positional CHANNEL is allowed; a second one, or any other word starting with "--", is a
    // usage error.
    if (!channel.empty() || item.rfind("--", 0) == 0) return usage_error("unexpected " + item, kVerifyHelp);
    channel = item;
  }
  if (channel.empty()) return usage_error("CHANNEL is required", kVerifyHelp);
  VerifyResult result;
  verify_channel(channel, &result);
  // Signature problems join the same list, so a single count decides the exit code and the
  // summary.
  verify_signature(channel, public_key, &result.problems);
  for (const std::string& p : result.problems) print_line(p);
  if (!result.problems.empty()) {
    std::fprintf(stderr, "kexchannel verify: %zu problem(s) in %s\n", result.problems.size(), channel.c_str());
    return kExitFailed;
  }
  print_line("channel OK: " + std::to_string(result.filesChecked) + " files, " + std::to_string(result.bytesChecked) +
             " bytes checked");
  return 0;
}

int run_prune(Args& a) {
  std::string channel;
  bool dry_run = false;
  while (!a.done()) {
    std::string item = a.next();
    if (item == "--help") return std::printf("%s", kPruneHelp), 0;
    if (item == "--dry-run") {
      dry_run = true;
    } else if (!channel.empty() || item.rfind("--", 0) == 0) {
      return usage_error("unexpected " + item, kPruneHelp);
    } else {
      channel = item;
    }
  }
  if (channel.empty()) return usage_error("CHANNEL is required", kPruneHelp);
  PruneStats stats;
  std::string err;
  // In dry-run mode prune_channel gets the flag, and the summary below says "would remove".
  if (!prune_channel(channel, dry_run, print_line, &stats, &err)) {
    std::fprintf(stderr, "kexchannel prune: %s\n", err.c_str());
    return kExitFailed;
  }
  print_line(std::string(dry_run ? "would remove " : "removed ") + std::to_string(stats.filesRemoved) + " files (" +
             std::to_string(stats.bytesRemoved) + " bytes), kept " + std::to_string(stats.filesKept));
  return 0;
}

int run_serve(Args& a) {
  ServeOptions o;
  while (!a.done()) {
    std::string item = a.next();
    if (item == "--help") return std::printf("%s", kServeHelp), 0;
    if (item == "--port" || item == "--bind") {
      std::string value;
      if (!take_value(a, &value)) return usage_error(item + " needs a value", kServeHelp);
      int64_t n = 0;
      if (item == "--bind") {
        o.host = value;
      } else if (!parse_count(value, &n) || n > 65535) {
        return usage_error("--port needs a port number", kServeHelp);
      } else {
        o.port = static_cast<int>(n);
      }
    } else if (!o.channelDir.empty() || item.rfind("--", 0) == 0) {
      return usage_error("unexpected " + item, kServeHelp);
    } else {
      o.channelDir = item;
    }
  }
  if (o.channelDir.empty()) return usage_error("CHANNEL is required", kServeHelp);
  // Only a warning: the server still starts on the given address.
  if (!is_loopback_host(o.host)) {
    std::fprintf(stderr,
                 "kexchannel serve: warning: %s is not a loopback address; other machines may read the "
                 "channel over plain HTTP\n",
                 o.host.c_str());
  }
  ChannelServer server;
  std::string err;
  if (!server.start(o, &err)) {
    std::fprintf(stderr, "kexchannel serve: %s\n", err.c_str());
    return kExitFailed;
  }
  // Scripts read the port from this line.
  print_line("serving " + o.channelDir + " at http://" + o.host + ":" + std::to_string(server.port()));
  // Blocks until the server stops; the command then exits 0.
  server.wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) a.items.emplace_back(argv[i]);
  if (a.done()) return usage_error("a command is required", kUsage);
  std::string command = a.next();
  if (command == "--help" || command == "help") return std::printf("%s", kUsage), 0;
  if (command == "publish") return run_publish(a);
  if (command == "publish-launcher") return run_publish_launcher(a);
  if (command == "verify") return run_verify(a);
  if (command == "prune") return run_prune(a);
  if (command == "serve") return run_serve(a);
  if (command == "keygen" || command == "sign") {
    // keygen and sign parse their own options, so they get the remaining arguments as a fresh list
    // rather than the cursor.
    const std::vector<std::string> rest(a.items.begin() + static_cast<long>(a.at), a.items.end());
    return command == "keygen" ? keygen_command(rest) : sign_command(rest);
  }
  return usage_error("unknown command " + command, kUsage);
}
