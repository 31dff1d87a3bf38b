/*
 * Common machinery for the benchmark drivers: flag parsing into caller-owned variables that exits
 * 64 on bad input, exceptions turned into exit code 1, readers for files, JSON and a channel
 * pointer's packages, and measured child processes. run_measured points the child's stdout at a
 * file or a pipe and forks. The child resets its peak memory and execs, and the parent learns of a
 * failed exec through a second close-on-exec pipe. The parent then drains piped output line by
 * line and calls wait_measured, which reaps the child and reads its times and peak memory from
 * wait4.
 */
#include "bench_support.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "fs/fs.h"

namespace kex::bench {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- the command line ------------------------------------------------------------------

void CommandLine::usage(const std::string& what) const {
  std::fprintf(stderr, "%s: %s\n%s", program_, what.c_str(), usage_);
  std::exit(64);
}

// A trailing K, M or G multiplies by 1024, kMiB or kGiB, so "64M" gives 67108864; whatever is left
// must be bare decimal digits, so "", "M", "-1" or "1.5G" end in usage().
int64_t CommandLine::parse_size(const std::string& text) const {
  int64_t scale = 1;
  std::string digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': scale = 1024; break;
      case 'M': case 'm': scale = kMiB; break;
      case 'G': case 'g': scale = kGiB; break;
      default: break;
    }
  }
  if (scale != 1) digits.pop_back();
  if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) {
    usage("bad number " + text);
  }
  return std::stoll(digits) * scale;
}

// Names match exactly and the first Flag of a name wins; a switch takes no argument while any
// other flag takes the next entry, and a flag given twice keeps its last value.
void CommandLine::parse(int argc, char** argv, std::initializer_list<Flag> flags) const {
  auto find = [&](const std::string& name) -> const Flag* {
    for (const Flag& f : flags) {
      if (name == f.name) return &f;
    }
    return nullptr;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const Flag* flag = find(name);
    if (flag && flag->on) {
      *flag->on = true;
      continue;
    }
    // A missing value is reported before an unknown name, as "--typo" at the end shows.
    if (i + 1 >= argc) usage(name + " needs a value");
    const std::string value = argv[++i];
    if (!flag) usage("unknown option " + name);
    if (flag->number) {
      *flag->number = parse_size(value);
    } else {
      *flag->text = value;
    }
  }
}

int run_main(const char* program, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}

// ---- files and the channel pointer -----------------------------------------------------

std::string read_whole(const std::string& path) {
  std::string text;
  if (!fs_read_file(path.c_str(), INT64_MAX, &text)) throw std::runtime_error("cannot read " + path);
  return text;
}

void for_each_file(const std::string& root,
                   const std::function<void(const std::filesystem::directory_entry&, const std::string&)>& fn) {
  namespace fsys = std::filesystem;
  // The iterator throws filesystem_error when root cannot be opened and does not enter symlinked
  // directories; is_regular_file follows links, so a link to a file is reported.
  for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    fn(*it, fsys::relative(it->path(), root).generic_string());
  }
}

cJSON* read_json(const std::string& path) {
  const std::string text = read_whole(path);
  cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
  if (!doc) throw std::runtime_error("cannot parse " + path);
  return doc;
}

// fn sees "shared" first (only when it is an object), then each sharedPackages slot, then
// "win-x64" always, with null passed to fn when platforms or its win-x64 member is missing.
void for_each_first_install_package(cJSON* pointer, const std::function<void(cJSON*, const std::string&)>& fn) {
  if (cJSON* shared = cJSON_GetObjectItemCaseSensitive(pointer, "shared"); cJSON_IsObject(shared)) {
    fn(shared, "shared");
  }
  cJSON* slot = nullptr;
  cJSON_ArrayForEach(slot, cJSON_GetObjectItemCaseSensitive(pointer, "sharedPackages")) {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(slot, "id");
    fn(slot, std::string("shared-") + (cJSON_IsString(id) ? id->valuestring : "?"));
  }
  fn(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(pointer, "platforms"), "win-x64"), "win-x64");
}

// ---- child processes -------------------------------------------------------------------

Measure& Measure::operator+=(const Measure& o) {
  wall += o.wall;
  cpu += o.cpu;
  maxRssKiB = std::max(maxRssKiB, o.maxRssKiB);
  return *this;
}

std::vector<char*> exec_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

Measure wait_measured(pid_t pid, Clock::time_point t0, const std::string& program) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed for " + program);
  Measure m;
  m.wall = since(t0);
  // status is the raw wait status, so exit code 1 shows as 256 and a child killed by SIGKILL as 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + " failed with status " + std::to_string(status));
  }
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  m.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  m.maxRssKiB = usage.ru_maxrss;
  return m;
}

// The kernel counts the peak of the memory a child runs on before its exec into the
// child's ru_maxrss. A child forked from here starts with a copy of this process's
// page tables, and with posix_spawn (vfork) it even runs on this process's own memory, so
// every child would report at least this process's peak. So the child is forked, and
// before the exec it resets its own peak to what it holds then (Linux 4.0 and later): the
// heap of this process, trimmed beforehand. What remains is the floor that the driver
// prints, measured on `true`.
namespace {

// Writing "5" to clear_refs sets the peak resident set to the current one; failures are ignored,
// so the inherited peak then stays in the figure. open, write and close are all async-signal-safe.
void reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
  ::close(fd);
}

}  // namespace

Measure run_measured(const std::vector<std::string>& argv, const std::string& stdout_path,
                     const std::function<void(const std::string&)>& on_line) {
  std::vector<char*> args = exec_args(argv);
  int pipe_fds[2] = {-1, -1};
  int out_fd = -1;
  if (on_line) {
    // dup2 onto descriptor 1 makes a copy without close-on-exec, so the child keeps the pipe as
    // stdout while both original ends close at exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    out_fd = pipe_fds[1];
  } else {
    out_fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) throw std::runtime_error("cannot open " + stdout_path);
  }
  int exec_error[2];  // the child reports a failed exec through this close-on-exec pipe
  if (::pipe2(exec_error, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  ::malloc_trim(0);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    reset_peak_rss();
    // A failed dup2 exits 127 without sending errno, so the parent reads nothing and wait_measured
    // reports status 32512 (127 << 8).
    if (::dup2(out_fd, STDOUT_FILENO) < 0) ::_exit(127);
    ::execvp(args[0], args.data());
    const int e = errno;
    [[maybe_unused]] const ssize_t n = ::write(exec_error[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(exec_error[1]);
  int child_errno = 0;
  const ssize_t got = ::read(exec_error[0], &child_errno, sizeof child_errno);
  ::close(exec_error[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    if (on_line) ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(child_errno));
  }
  if (on_line) {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      // With pending "a\nb", on_line gets "a" and "b" waits for more data; a '\r' before a newline
      // is kept in the line.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        on_line(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) on_line(pending);
    ::close(pipe_fds[0]);
  }
  // Draining the pipe before waiting keeps a child with much output from blocking on a full pipe.
  return wait_measured(pid, t0, argv[0]);
}

// Words split on whitespace without quoting: "perf record -g" turns {"prog"} into {"perf",
// "record", "-g", "prog"}; unset or empty changes nothing.
void apply_bench_wrap(std::vector<std::string>* argv) {
  const char* wrap = std::getenv("KEX_BENCH_WRAP");
  if (wrap == nullptr || *wrap == '\0') return;
  std::istringstream words(wrap);
  std::vector<std::string> prefix;
  for (std::string w; words >> w;) prefix.push_back(w);
  argv->insert(argv->begin(), prefix.begin(), prefix.end());
}

}  // namespace kex::bench
