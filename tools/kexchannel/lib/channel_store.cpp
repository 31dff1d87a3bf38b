#include "kexchannel/lib/channel_store.h"

#include "fs/fs.h"
#include "fs/sha256.h"

namespace kex::publisher {

std::string release_chunk_path(const std::string& digest) {
  return "simple/releases/" + digest.substr(0, 2) + "/" + digest + ".bin";
}

std::string asset_path(const std::string& digest) {
  return "simple/assets/" + digest.substr(0, 2) + "/" + digest + ".bin";
}

std::string piece_index_path(const std::string& digest) {
  return "simple/assets/" + digest.substr(0, 2) + "/" + digest + ".pieces";
}

std::string manifest_path(const std::string& digest) { return "simple/manifests/" + digest + ".json"; }

std::string channel_file(const std::string& channel_dir, const std::string& rel) {
  std::string p = channel_dir;
  p += '/';
  p += rel;
  for (char& c : p) {
    if (c == '/') c = kNativeSeparator;
  }
  return p;
}

ChannelStore::~ChannelStore() {
  for (const std::string& path : created_) fs_remove_file(path.c_str());
}

bool ChannelStore::put(const std::string& rel, const void* data, size_t n, const std::string& digest,
                       bool* reused, std::string* err) {
  std::string path = channel_file(dir_, rel);
  int64_t size = fs_file_size(path.c_str());
  *reused = false;
  if (size == static_cast<int64_t>(n)) {
    char have[SHA256_HEX_SIZE];
    if (sha256_hex_of_file(path.c_str(), have) && digest == have) {
      *reused = true;
      return true;
    }
  }
  bool existed = size >= 0;
  if (!fs_write_file(path.c_str(), data, n)) {
    *err = rel + ": cannot write into the channel";
    return false;
  }
  // A damaged file that was there before is repaired, not removed, by a failed publish.
  if (!existed) created_.push_back(path);
  return true;
}

}  // namespace kex::publisher
