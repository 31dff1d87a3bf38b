/*
 * Runs the keygen and sign commands and the signing steps that publish and verify share, each a
 * thin layer over the signing library. Arguments become SignOptions, the library does the work,
 * and the result or its error is printed. Bad arguments return 64 after the help text, and
 * failures the library reports return 1. check_sign_key only asks whether the key is usable,
 * without signing. sign_command and sign_after_publish both print the same summary through
 * print_signed, and verify_signature adds to the verify command's problem list instead of
 * returning a code.
 */
#include "sign_commands.h"

#include <chrono>
#include <cstdio>

#include "kexchannel/lib/signing.h"

namespace kex::publisher {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

// Prints the problem, a blank line and the whole help text to standard error, and returns the
// usage code so each caller can return it directly.
int usage_error(const std::string& what, const char* help) {
  std::fprintf(stderr, "kexchannel: %s\n\n%s", what.c_str(), help);
  return kExitUsage;
}

// Wall-clock time as whole seconds since the Unix epoch; verify judges expiry against it.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The next-key line appears only when the signature names a key to rotate to. The flush puts the
// summary out before anything the caller writes next.
void print_signed(const ChannelSignature& s) {
  std::printf("signed %s: key %s, sequence %lld, expires %s\n", kChannelSignaturePath, s.keyId.c_str(),
              static_cast<long long>(s.sequence), utc_time_format(s.expiresAt).c_str());
  if (!s.nextKey.empty()) std::printf("next key: %s\n", s.nextKey.c_str());
  std::fflush(stdout);
}

}  // namespace

const char kKeygenHelp[] =
    "usage: kexchannel keygen --out FILE\n"
    "\n"
    "Makes a new P-256 signing key. The private key goes to FILE (PEM, readable by you\n"
    "alone; an existing FILE is never overwritten): keep it off the download hosts and out\n"
    "of the channel tree. The last line printed is the public key, the line launchers trust\n"
    "(KEX_CHANNEL_KEYS at build time, \"channelKeys\" in the settings).\n";

const char kSignHelp[] =
    "usage: kexchannel sign CHANNEL --key FILE [--expires-in DURATION] [--next-key PUBLIC_KEY]\n"
    "\n"
    "Signs the channel's simple/latest.json as it is now and writes simple/latest.json.sig.\n"
    "  --expires-in  how long the signature holds: 90s, 12h, 30d (default 30d); launchers\n"
    "                with keys refuse the channel once it has expired, so sign again before\n"
    "  --next-key    the public key to rotate to: launchers that accept this signature trust\n"
    "                that key from then on\n"
    "The sequence number is the later of the previous signature's + 1 and the current time\n"
    "in seconds: launchers refuse a sequence below one they accepted.\n";

// Only --help and --out FILE are accepted, and a repeated --out keeps the last one. --out as the
// final argument has no value, so it falls to the else branch as "unexpected --out".
// generate_signing_key fills line with the public key, which is printed last, as the help text
// says.
int keygen_command(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // The comma operator prints the help and returns 0 in one statement.
    if (args[i] == "--help") return std::printf("%s", kKeygenHelp), 0;
    if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else {
      return usage_error("unexpected " + args[i], kKeygenHelp);
    }
  }
  if (out.empty()) return usage_error("--out is required", kKeygenHelp);
  std::string line, err;
  if (!generate_signing_key(out, &line, &err)) {
    std::fprintf(stderr, "kexchannel keygen: %s\n", err.c_str());
    return kExitFailed;
  }
  std::printf("private key written to %s\npublic key:\n%s\n", out.c_str(), line.c_str());
  return 0;
}

int sign_command(const std::vector<std::string>& args) {
  SignOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") return std::printf("%s", kSignHelp), 0;
    if (a == "--key" || a == "--expires-in" || a == "--next-key") {
      if (i + 1 >= args.size()) return usage_error(a + " needs a value", kSignHelp);
      const std::string& v = args[++i];
      if (a == "--key") {
        o.keyFile = v;
      } else if (a == "--next-key") {
        o.nextKey = v;
      } else if (!parse_duration(v, &o.lifetime)) {
        return usage_error("--expires-in takes a duration like 90s, 12h or 30d", kSignHelp);
      }
    } else if (!o.channelDir.empty() || a.rfind("--", 0) == 0) {
      return usage_error("unexpected " + a, kSignHelp);
    } else {
      o.channelDir = a;
    }
  }
  // The required values are checked only after the loop, which is what lets them appear in any
  // order.
  if (o.channelDir.empty() || o.keyFile.empty()) return usage_error("CHANNEL and --key are required", kSignHelp);
  ChannelSignature s;
  std::string err;
  if (!sign_channel(o, &s, &err)) {
    std::fprintf(stderr, "kexchannel sign: %s\n", err.c_str());
    return kExitFailed;
  }
  print_signed(s);
  return 0;
}

int check_sign_key(const std::string& channel_dir, const std::string& key_file) {
  std::string err;
  if (!signing_key_usable(channel_dir, key_file, &err)) {
    std::fprintf(stderr, "kexchannel: %s\n", err.c_str());
    return kExitFailed;
  }
  return 0;
}

// Only the directory and key are set, so the lifetime, next key and clock are SignOptions'
// defaults. The message says the publish already happened, since only the signature failed.
int sign_after_publish(const std::string& channel_dir, const std::string& key_file) {
  SignOptions o;
  o.channelDir = channel_dir;
  o.keyFile = key_file;
  ChannelSignature s;
  std::string err;
  if (!sign_channel(o, &s, &err)) {
    std::fprintf(stderr, "kexchannel: published, but not signed: %s\n", err.c_str());
    return kExitFailed;
  }
  print_signed(s);
  return 0;
}

// The library reports presence apart from problems. A missing signature is a problem only when a
// public key is given, so an unsigned channel verifies without --public-key. With no key, a
// present document is still checked against the pointer, and the printed line says the signature
// itself was not checked.
void verify_signature(const std::string& channel_dir, const std::string& public_line,
                      std::vector<std::string>* problems) {
  bool present = false;
  ChannelSignature s;
  const std::string problem = check_channel_signature(channel_dir, public_line, now_seconds(), &present, &s);
  if (!present) {
    if (!public_line.empty()) problems->push_back(std::string(kChannelSignaturePath) + ": missing");
    return;
  }
  if (!problem.empty()) {
    problems->push_back(problem);
    return;
  }
  std::printf("signature: key %s, sequence %lld, expires %s%s\n", s.keyId.c_str(),
              static_cast<long long>(s.sequence), utc_time_format(s.expiresAt).c_str(),
              public_line.empty() ? " (signature not checked: no --public-key)" : "");
  if (!s.nextKey.empty()) std::printf("next key: %s\n", s.nextKey.c_str());
  std::fflush(stdout);
}

}  // namespace kex::publisher
