// The files of a channel tree, stored by content.
//
// Chunks, assets and manifests are named by their SHA-256, so whatever a later release
// repeats is stored once, and a name once published never changes its content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kex::publisher {

inline constexpr char kPointerPath[] = "simple/latest.json";
inline constexpr char kLockName[] = ".kexchannel.lock";
inline constexpr char kWorkDirName[] = ".kexchannel-work";

// Channel paths by digest (64 lowercase hex digits). Chunks and assets fan out over 256
// directories by their first two digits so no directory grows past what a file server
// lists comfortably.
std::string release_chunk_path(const std::string& digest);
std::string asset_path(const std::string& digest);
std::string manifest_path(const std::string& digest);
// The piece index of a large shared file lies beside the assets, with its own suffix.
std::string piece_index_path(const std::string& digest);

// Where channel path rel lies under the channel directory.
std::string channel_file(const std::string& channel_dir, const std::string& rel);

class ChannelStore {
 public:
  explicit ChannelStore(std::string channel_dir) : dir_(std::move(channel_dir)) {}
  // Removes what this store created unless commit() was called: a publish that fails leaves
  // the channel as it found it.
  ~ChannelStore();
  ChannelStore(const ChannelStore&) = delete;
  ChannelStore& operator=(const ChannelStore&) = delete;

  // Stores n bytes whose SHA-256 is digest under channel path rel. A file already there
  // with this very content is kept (and *reused set); anything else there is replaced.
  // Every file is written whole and flushed before its name appears.
  bool put(const std::string& rel, const void* data, size_t n, const std::string& digest, bool* reused,
           std::string* err);

  void commit() { created_.clear(); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> created_;
};

}  // namespace kex::publisher
