// The launcher's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kex {

// How a headless run reports: kAuto is the person's form on a terminal and the protocol
// lines anywhere else.
enum class ProgressStyle { kAuto, kHuman, kMachine };

// Results of the command line that other parts of the launcher read later. Written once
// while the options are parsed, read-only afterwards.
struct LaunchOptions {
  int32_t savedArgc = 0;
  std::vector<std::string> savedArgv;  // program path first; the self-update relaunches with it
  int64_t stopAfterBytes = 0;          // "--stop-after-bytes", 0 when absent
  bool checkOnly = false;
  bool selfUpdateOnly = false;
  bool noRelaunch = false;
  // "--limit-rate" in bytes per second, 0 for no limit; -1 when absent (the settings decide).
  int64_t limitRate = -1;
  ProgressStyle progress = ProgressStyle::kAuto;  // "--progress=human|machine"
  bool verify = false;  // "--verify": check the installed release's files
  bool repair = false;  // "--repair": check them and fetch what is damaged
};

// Longest values kept, in bytes: the root buffer and a base URL of the session, each less
// its terminator. A longer value is refused with exit code 64, never cut.
inline constexpr size_t kRootValueMaxBytes = 1023;
inline constexpr size_t kSourceValueMaxBytes = 255;

// Values only the start-up needs.
struct StartupArgs {
  bool headless = false;
  bool noSelfUpdate = false;
  std::string root;  // "--root", at most kRootValueMaxBytes; empty when absent
};

// The process-wide options.
const LaunchOptions& launch_options();

// Scans argv[1..] left to right. Informational options answer on out and end the scan
// with exit code 0; an unknown option, an option missing its value or a value longer than
// its limit writes the error line to err and gives 64. Returns -1 when the run should go on; then *opts and *args
// hold the results (opts->savedArgv always holds the whole vector).
int command_line_parse(int argc, const char* const* argv, LaunchOptions* opts, StartupArgs* args, std::FILE* out,
                       std::FILE* err);

// A rate as "--limit-rate" takes it: decimal digits, optionally followed by K or M (either
// case) for 1024 or 1048576 times as many bytes per second. False for anything else or a
// value past what 64 bits hold; *out is then untouched.
bool parse_rate_value(const char* text, int64_t* out);

// Stores the options as the process-wide ones (the start-up calls this once).
void launch_options_store(const LaunchOptions& opts);

// Value of the last "--source <url>" pair, scanning pairs from argv[1] on; false when
// none is given.
bool command_line_source(int argc, const char* const* argv, std::string* url);

}  // namespace kex
