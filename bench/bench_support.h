// What the benchmark drivers have in common: their command line, reading the channel they
// publish, and running a child process whose own time and memory are measured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

struct cJSON;

namespace kex::bench {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0);

// ---- the command line ------------------------------------------------------------------

// One option: a number (BYTES with an optional K, M or G), a text, or a switch without a value.
struct Flag {
  Flag(const char* flag_name, int64_t* value) : name(flag_name), number(value) {}
  Flag(const char* flag_name, std::string* value) : name(flag_name), text(value) {}
  Flag(const char* flag_name, bool* value) : name(flag_name), on(value) {}

  const char* name;
  int64_t* number = nullptr;
  std::string* text = nullptr;
  bool* on = nullptr;
};

class CommandLine {
 public:
  // usage_text: the whole "usage: ..." lines, each ending in a newline.
  CommandLine(const char* program, const char* usage_text) : program_(program), usage_(usage_text) {}

  // Prints what is wrong and the usage to stderr and exits 64.
  [[noreturn]] void usage(const std::string& what) const;
  int64_t parse_size(const std::string& text) const;
  // Sets the flags given in argv; anything unknown, or a flag without its value, ends in usage().
  void parse(int argc, char** argv, std::initializer_list<Flag> flags) const;

 private:
  const char* program_;
  const char* usage_;
};

// Runs body and turns an exception into "<program>: <what>" on stderr and exit code 1.
int run_main(const char* program, const std::function<int()>& body);

// ---- files and the channel pointer -----------------------------------------------------

std::string read_whole(const std::string& path);

// Calls fn(entry, rel) for every regular file below root; rel is relative to root, with '/'.
void for_each_file(const std::string& root,
                   const std::function<void(const std::filesystem::directory_entry&, const std::string&)>& fn);

// The parsed JSON document in path, to be freed with cJSON_Delete; throws when it does not parse.
cJSON* read_json(const std::string& path);

// Calls fn(entry, id) for every package of the pointer a first install of the game fetches: the
// shared package when there is one ("shared"), each slot of sharedPackages ("shared-<id>") and
// the win-x64 platform entry ("win-x64"), which may be null when the pointer has none.
void for_each_first_install_package(cJSON* pointer, const std::function<void(cJSON*, const std::string&)>& fn);

// ---- child processes -------------------------------------------------------------------

struct Measure {
  double wall = 0;     // seconds
  double cpu = 0;      // user + system seconds of the child and its threads
  long maxRssKiB = 0;  // peak resident set of the child

  // Programs run one after the other: times add up, the peak is the highest.
  Measure& operator+=(const Measure& o);
};

// argv as execv() takes it; the pointers are into argv, which must outlive the result.
std::vector<char*> exec_args(const std::vector<std::string>& argv);

// Waits for the child pid started at t0 and takes its figures from wait4; throws when it did
// not exit 0. program names it in the messages.
Measure wait_measured(pid_t pid, Clock::time_point t0, const std::string& program);

// Runs argv as a measured child, its standard output going to stdout_path (opened for
// writing, created or truncated) or, when on_line is set, to a pipe read here line by line
// as it arrives. The child resets its peak resident memory before the exec, so its figure
// is its own and not this process's (a floor remains; measure it on `true`). Throws when
// the program cannot be started or does not exit 0.
Measure run_measured(const std::vector<std::string>& argv, const std::string& stdout_path,
                     const std::function<void(const std::string&)>& on_line = {});

// The words of $KEX_BENCH_WRAP put in front of argv, so that a profiler can run the child.
void apply_bench_wrap(std::vector<std::string>* argv);

// ---- the sample client and its channel -------------------------------------------------
// Built into this library only when the build has the sample client (it comes with the
// tests); the drivers that call these are built under the same condition.

// Writes release `release` of the sample client (sample_client.h) of about `bytes` in `files`
// files into dir; releases after the first change `change` of the files of the one before.
// Throws on failure.
void write_sample_client(const std::string& dir, int64_t bytes, int64_t files, int32_t release = 1,
                         double change = 0.1);

struct PublishRequest {
  std::string client;
  std::string channel;
  std::string version = "1.0.0";
  int schema = 4;
  int64_t chunkSize = 0;  // 0: the publisher's default
};

// Publishes the client as the channel's current release with the publisher's defaults for
// everything the request leaves out, so that the benchmarks measure what `kexchannel publish`
// makes. Returns the bytes it stored; throws on failure.
int64_t publish_client(const PublishRequest& request);

}  // namespace kex::bench
