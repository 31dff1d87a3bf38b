// kexsample: writes a sample game client (see sample_client.h).
//
// Exit codes: 0 written, 1 failed, 64 bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sample_client/sample_client.h"

namespace {

constexpr char kHelp[] =
    "usage: kexsample --out DIR [--size BYTES[K|M|G]] [--files N] [--seed S]\n"
    "                 [--release N] [--change FRACTION] [--version V] [--player-files]\n"
    "\n"
    "Writes a sample game client into DIR (new or empty): Client.exe with file version V\n"
    "(default 1.0.N), program files under Bin/, and shared files under Data/, Map/, Sound/\n"
    "and Localization/, about BYTES in N files (default 64M in 200). The same options always\n"
    "give the same client. --release 2 gives the release after 1: --change (default 0.1) of\n"
    "the files changed, some of them removed, and as many added. --player-files adds files\n"
    "of a player's own that a publisher must leave out.\n";

// Parses a non-negative decimal with an optional K, M or G suffix in either case, using binary
// multiples: "64M" gives 67108864 and "12" gives 12. Signs, spaces, fractions and more than 12
// digits are refused, so stoll always gets digits that fit.
bool parse_size(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  int64_t scale = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K': case 'k': scale = 1024; break;
    case 'M': case 'm': scale = 1024 * 1024; break;
    case 'G': case 'g': scale = 1024 * 1024 * 1024; break;
    default: break;
  }
  if (scale != 1) digits.pop_back();
  if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoll(digits) * scale;
  return true;
}

// Same shape as kexchannel's usage errors: the problem, a blank line, the help text, and exit 64.
int usage(const std::string& what) {
  std::fprintf(stderr, "kexsample: %s\n\n%s", what.c_str(), kHelp);
  return 64;
}

}  // namespace

// Every option except --help and --player-files takes the next argument as its value, and a
// repeated option keeps the last value. Options are checked only for form here;
// write_sample_client checks ranges such as at least 3 files.
int main(int argc, char** argv) {
  kex::sample::SampleOptions o;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help") return std::printf("%s", kHelp), 0;
    if (flag == "--player-files") {
      o.playerFiles = true;
      continue;
    }
    // A value option given as the last argument has no value.
    if (i + 1 >= argc) return usage(flag + " needs a value");
    std::string value = argv[++i];
    int64_t n = 0;
    char* end = nullptr;
    if (flag == "--out") {
      out = value;
    } else if (flag == "--size" && parse_size(value, &n)) {
      o.totalBytes = n;
    } else if ((flag == "--files" || flag == "--release") && parse_size(value, &n) && n < 1000000) {
      (flag == "--files" ? o.fileCount : o.release) = static_cast<int32_t>(n);
    } else if (flag == "--seed" && parse_size(value, &n)) {
      // --seed goes through parse_size as well, so only seeds of up to 12 digits, with an optional
      // suffix, can be given.
      o.seed = static_cast<uint64_t>(n);
    } else if (flag == "--change" && (o.changeFraction = std::strtod(value.c_str(), &end), end && *end == '\0')) {
    } else if (flag == "--version") {
      o.version = value;
    } else {
      return usage("bad option " + flag + " " + value);
    }
  }
  if (out.empty()) return usage("--out is required");
  std::string err;
  if (!kex::sample::write_sample_client(out, o, &err)) {
    std::fprintf(stderr, "kexsample: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
