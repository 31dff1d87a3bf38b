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
#include "fs/fs_fault.h"
#include "fs/sha256.h"
#include "install/full_install.h"
#include "install/incremental_install.h"
#include "install/leftover_removal.h"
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

// The install helpers below return once the worker has removed the install's leftovers
// (leftover_removal.h): an install may hand them over while it returns, and the tests look
// at, copy, remove or reuse the game directory next; a removal of theirs racing the
// worker's fails on the entries the worker has just taken.
struct InstallOutcome {
  bool ok = false;
  std::string message;
};

// A zip file as a package of one part: the file as it is now.
inline PartedFile whole_package(const std::string& zip) {
  return PartedFile{zip, {FilePart{zip, fs_file_size(zip.c_str())}}};
}

inline InstallOutcome install(const std::string& root, const std::vector<PartedFile>& packages,
                              const char* version = "1.0.0", const char* revision = "r1",
                              InstallProgressFn progress = nullptr, void* context = nullptr) {
  FullInstallRequest request;
  request.game_root = root.c_str();
  request.packages = packages;
  request.version = version;
  request.revision = revision;
  request.net_config = NetConfig{"play.test", "https://auth.test"};
  request.progress = progress;
  request.progress_context = context;
  char err[512] = {};
  InstallOutcome out;
  out.ok = install_full_package(request, ErrorBuffer{err, sizeof err});
  out.message = err;
  leftovers_wait();
  return out;
}

inline InstallOutcome install(const std::string& root, const std::vector<std::string>& zips,
                              const char* version = "1.0.0", const char* revision = "r1",
                              InstallProgressFn progress = nullptr, void* context = nullptr) {
  std::vector<PartedFile> packages;
  for (const std::string& zip : zips) packages.push_back(whole_package(zip));
  return install(root, packages, version, revision, progress, context);
}

// One release as the incremental install receives it: every shared file of the release
// (in list order), which of them the update brings, the shared files to delete, and the
// platform package.
struct SharedRelease {
  Files shared;
  std::vector<std::string> changed;
  std::vector<std::string> deletions;
  Files platform;
};

// The inputs of one incremental install and the storage the request points into. The
// platform package is written at construction; stage() puts the changed files into the
// staging directory, as the update does before every attempt (the switch moves them out).
class IncrementalInputs {
 public:
  IncrementalInputs(const SharedRelease& release, std::string package_path, std::string stage_dir)
      : release_(release), package_(std::move(package_path)), stage_dir_(std::move(stage_dir)) {
    ZipBuilder zip;
    for (const auto& [path, data] : release_.platform) zip.file(path, data);
    zip.write(package_);
    for (const auto& [path, data] : release_.shared) {
      char hex[65];
      sha256_hex_of_buffer(data.data(), data.size(), hex);
      digests_.emplace_back(hex);
    }
    for (size_t i = 0; i < release_.shared.size(); ++i) {
      records_.push_back(SharedFileRecord{release_.shared[i].first.c_str(), digests_[i].c_str(),
                                          static_cast<int64_t>(release_.shared[i].second.size())});
    }
    for (const std::string& p : release_.changed) changed_.push_back(p.c_str());
    for (const std::string& p : release_.deletions) deletions_.push_back(p.c_str());
  }
  IncrementalInputs(const IncrementalInputs&) = delete;
  IncrementalInputs& operator=(const IncrementalInputs&) = delete;

  void stage() const {
    for (const std::string& p : release_.changed) {
      for (const auto& [path, data] : release_.shared) {
        if (path == p) write_text(stage_dir_ + "/" + path, data);
      }
    }
  }

  IncrementalInstallRequest request(const std::string& root, const char* version = "2.0.0",
                                    const char* revision = "r2") const {
    root_ = root;
    IncrementalInstallRequest r;
    r.game_root = root_.c_str();
    r.platform_package = whole_package(package_);
    r.shared_stage_dir = stage_dir_.c_str();
    r.changed_paths = changed_.data();
    r.changed_count = static_cast<int32_t>(changed_.size());
    r.deletions = deletions_.data();
    r.deletion_count = static_cast<int32_t>(deletions_.size());
    r.shared_files = records_.data();
    r.shared_file_count = static_cast<int32_t>(records_.size());
    r.version = version;
    r.revision = revision;
    r.net_config = NetConfig{"play.test", "https://auth.test"};
    return r;
  }

  const std::vector<SharedFileRecord>& records() const { return records_; }
  const std::string& stage_dir() const { return stage_dir_; }
  // The platform package's files, in package order.
  std::vector<std::string> program() const {
    std::vector<std::string> names;
    for (const auto& [path, data] : release_.platform) names.push_back(path);
    return names;
  }

 private:
  SharedRelease release_;
  std::string package_;
  std::string stage_dir_;
  std::vector<std::string> digests_;
  std::vector<SharedFileRecord> records_;
  std::vector<const char*> changed_;
  std::vector<const char*> deletions_;
  mutable std::string root_;
};

inline InstallOutcome install(const IncrementalInstallRequest& request) {
  char err[512] = {};
  InstallOutcome out;
  out.ok = install_incremental(request, err, sizeof err);
  out.message = err;
  leftovers_wait();
  return out;
}

// The file state cache an incremental install must leave for records: every file by the
// release's spelling and order, with the size and last-write time it has on disk now and
// the release's digest, which must also be the digest of what is on disk. Empty when a
// file is missing or its content does not match. The program files the platform package
// installed follow, in package order.
inline std::string truthful_state_cache(const std::string& root, const std::vector<SharedFileRecord>& records,
                                        const std::vector<std::string>& program) {
  std::string text = "{\"schema\":4,\"files\":[";
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string path = root + "/" + records[i].path;
    int64_t size = 0;
    int64_t mtime = 0;
    char hex[65];
    if (!fs_file_info(path.c_str(), &size, &mtime) || !sha256_hex_of_file(path.c_str(), hex) ||
        std::string(hex) != records[i].sha256) {
      return "";
    }
    text += std::string(i ? "," : "") + "{\"path\":\"" + records[i].path + "\",\"size\":" + std::to_string(size) +
            ",\"mtime\":\"" + std::to_string(mtime) + "\",\"sha256\":\"" + records[i].sha256 + "\"}";
  }
  text += "],\"program\":[";
  for (size_t i = 0; i < program.size(); ++i) text += std::string(i ? "," : "") + "\"" + program[i] + "\"";
  return text + "]}";
}

// Every regular file (content) and link ("<link>") below root, by relative path, except
// the lock file, the transaction directory and its trash, which belong to the launcher.
// Directories are not listed: a rollback keeps directories the switch created.
using Tree = std::map<std::string, std::string>;

inline Tree snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".update.lock" || rel == ".native-update" || rel.rfind(kTrashDirPrefix, 0) == 0) {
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

// Runs install in a child process that the fault seam ends at file operation n. True when
// the child ended there; false when it got through without reaching n, in which case the
// install must have succeeded.
template <class Install>
bool crash_install_at(uint64_t n, Install&& install) {
  const pid_t pid = fork();
  if (pid == 0) {
    fs_fault_arm(FsFaultMode::kExit, n);
    _exit(install() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "the install ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == kFsFaultExitStatus) return true;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "install without a fault failed";
  return false;
}

}  // namespace kex::test
