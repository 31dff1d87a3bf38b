/*
 * Parses the launcher's arguments in one left-to-right pass into LaunchOptions and StartupArgs,
 * keeping the whole vector for a relaunch. The start-up then stores the options once in a
 * process-wide copy that launch_options returns. "--source" is only length-checked here; its value
 * is read later by command_line_source.
 */
#include "core/command_line.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "session/launcher_identity.h"
#include "core/messages.h"

namespace kex {
namespace {

LaunchOptions g_options;

// Refuses a value longer than the buffer the launcher keeps it in, instead of cutting it.
bool value_fits(const char* option, const char* value, size_t max_bytes, std::FILE* err) {
  if (std::strlen(value) <= max_bytes) return true;
  std::fprintf(err, kMsgOptionValueTooLong, option, static_cast<int>(max_bytes));
  return false;
}

}  // namespace

bool parse_rate_value(const char* text, int64_t* out) {
  int64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // Checked before multiplying: with value 922337203685477580 and digit 8, (INT64_MAX-8)/10 is
    // 922337203685477579, so the digit is refused; digit 7 passes and gives exactly INT64_MAX.
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // No digits at all (empty text, a sign, a leading space or a bare unit) is refused.
  if (p == text) return false;
  int64_t unit = 1;
  if (*p == 'K' || *p == 'k') {
    unit = 1024;
    ++p;
  } else if (*p == 'M' || *p == 'm') {
    unit = 1048576;
    ++p;
  }
  // Any text after the optional unit, such as "1KB" or "1.5M", is refused. The product is kept in
  // range by value <= INT64_MAX/unit: for M that bound is 8796093022207, so 8796093022208M is
  // refused.
  if (*p != '\0' || value > INT64_MAX / unit) return false;
  *out = value * unit;
  return true;
}

const LaunchOptions& launch_options() { return g_options; }

void launch_options_store(const LaunchOptions& opts) { g_options = opts; }

int command_line_parse(int argc, const char* const* argv, LaunchOptions* opts, StartupArgs* args, std::FILE* out,
                       std::FILE* err) {
  *opts = LaunchOptions{};
  *args = StartupArgs{};
  // savedArgv is filled before any option can end the scan, so it always holds the whole vector; a
  // null entry becomes an empty string.
  opts->savedArgc = argc;
  for (int i = 0; i < argc; ++i) opts->savedArgv.emplace_back(argv[i] ? argv[i] : "");

  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An option that needs a value but comes last falls through to the final branch and is
    // reported as unknown or incomplete.
    bool has_value = i + 1 < argc;
    auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };
    if (is("--print-launcher-version")) {
      std::fprintf(out, "%s\n", launcher_version());
      return 0;
    } else if (is("--print-launcher-flavor")) {
      std::fprintf(out, "%s\n", launcher_flavor());
      return 0;
    } else if (is("--help")) {
      std::fprintf(out, "%s\n", kUsageLine);
      return 0;
    } else if (is("--headless")) {
      args->headless = true;
    } else if (is("--no-self-update")) {
      args->noSelfUpdate = true;
    } else if (is("--no-relaunch")) {
      opts->noRelaunch = true;
    } else if (is("--self-update-only")) {
      opts->selfUpdateOnly = true;
    } else if (is("--check-only")) {
      opts->checkOnly = true;
    } else if (is("--verify")) {
      opts->verify = true;
    } else if (is("--repair")) {
      opts->repair = true;
    } else if (is("--root") && has_value) {
      // A cut-off root would name another directory (a sibling sharing the prefix).
      if (!value_fits(a, argv[i + 1], kRootValueMaxBytes, err)) return 64;
      args->root.assign(argv[++i]);
    } else if (is("--stop-after-bytes") && has_value) {
      // Text that is not a number gives 0; out-of-range values saturate.
      opts->stopAfterBytes = std::strtoll(argv[++i], nullptr, 10);
    } else if (is("--limit-rate") && has_value) {
      // The value is consumed only once it parses, so the error line names it; on failure
      // parse_rate_value leaves limitRate as it was.
      if (!parse_rate_value(argv[i + 1], &opts->limitRate)) {
        std::fprintf(err, kMsgBadOptionValue, a, argv[i + 1]);
        return 64;
      }
      ++i;
    } else if (std::strncmp(a, "--progress=", 11) == 0) {
      if (std::strcmp(a + 11, "human") == 0) {
        opts->progress = ProgressStyle::kHuman;
      } else if (std::strcmp(a + 11, "machine") == 0) {
        opts->progress = ProgressStyle::kMachine;
      } else {
        std::fprintf(err, kMsgBadOptionValue, "--progress", a + 11);
        return 64;
      }
    } else if (is("--source") && has_value) {
      // Checked here so that the source pass after start-up never has to cut it.
      if (!value_fits(a, argv[i + 1], kSourceValueMaxBytes, err)) return 64;
      ++i;  // taken by the source pass after start-up
    } else {
      std::fprintf(err, kMsgUnknownOption, a);
      return 64;
    }
  }
  // -1 tells the caller to go on; 0 and 64 are exit codes.
  return -1;
}

// Each pair overwrites url, so the last one wins; a trailing "--source" with no value is no pair
// and is ignored.
bool command_line_source(int argc, const char* const* argv, std::string* url) {
  bool found = false;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--source") == 0) {
      *url = argv[i + 1];
      found = true;
      ++i;
    }
  }
  return found;
}

}  // namespace kex
