// Shared pieces of the install tests: releases written as packages, snapshots of a game
// directory, and a client program that really runs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fs/fs.h"
#include "install/full_install.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kex::test {

using Files = std::vector<std::pair<std::string, std::string>>;

// One release: its shared packages (each a list of files) and its platform package.
struct Release {
  std::vector<Files> shared;
  Files platform;
};

// Writes the release's packages under dir/name-N.zip and returns their paths, shared first.
inline std::vector<std::string> write_packages(const std::string& dir, const std::string& name,
                                               const Release& release) {
  std::vector<std::string> paths;
  auto write = [&](const Files& files) {
    ZipBuilder zip;
    for (const auto& [path, data] : files) zip.file(path, data);
    paths.push_back(dir + "/" + name + "-" + std::to_string(paths.size()) + ".zip");
    zip.write(paths.back());
  };
  for (const Files& files : release.shared) write(files);
  write(release.platform);
  return paths;
}

struct InstallOutcome {
  bool ok = false;
  std::string message;
};

inline InstallOutcome install(const std::string& root, const std::vector<std::string>& packages,
                              const char* version = "1.0.0", const char* revision = "r1",
                              InstallProgressFn progress = nullptr, void* context = nullptr) {
  std::vector<const char*> paths;
  for (const std::string& p : packages) paths.push_back(p.c_str());
  char err[512] = {};
  InstallOutcome out;
  out.ok = install_full_package(root.c_str(), paths.data(), static_cast<int>(paths.size()), version, revision,
                                NetConfig{"play.test", "https://auth.test"}, progress, context, err, sizeof err);
  out.message = err;
  return out;
}

// Every regular file (content) and link ("<link>") below root, by relative path, except
// the lock file and the transaction directory, which belong to the launcher.
// Directories are not listed: a rollback keeps directories the switch created.
using Tree = std::map<std::string, std::string>;

inline Tree snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".update.lock" || rel == ".native-update") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      tree[rel] = "<link>";
    } else if (it->is_regular_file()) {
      tree[rel] = read_text(it->path().string());
    }
  }
  return tree;
}

inline std::string first_difference(const Tree& a, const Tree& b) {
  for (const auto& [path, data] : a) {
    auto it = b.find(path);
    if (it == b.end()) return path + " only in the first";
    if (it->second != data) return path + " differs";
  }
  for (const auto& [path, data] : b) {
    if (!a.count(path)) return path + " only in the second";
  }
  return "";
}

// A real process running a copy of the sleep program, killed and waited for by its
// own pid when the object goes. argv[0] may be chosen, as runners rewrite theirs.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env = {}) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args.data(), env.empty() ? environ : envp.data()) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << program;
      return;
    }
    // posix_spawn may return while the kernel is still finishing the exec: wait until
    // /proc shows the new program's name and arguments.
    const std::string proc = "/proc/" + std::to_string(pid_);
    const std::string name = std::filesystem::path(program).filename().string().substr(0, 15) + "\n";
    for (int i = 0; i < 5000; ++i) {
      if (read_text(proc + "/comm") == name && !read_text(proc + "/cmdline").empty()) return;
      usleep(1000);
    }
    ADD_FAILURE() << program << " did not show up in /proc";
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

 private:
  pid_t pid_ = -1;
};

// Copies the system's sleep program to path, so that running path shows that file name.
inline void install_sleeper(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace kex::test
