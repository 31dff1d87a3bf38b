// A package chunk whose bytes do not match the digest the channel publishes never enters
// the cache. The retries back off for two seconds in all; labelled slow.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "net/http.h"
#include "net/package_cache.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::NginxServer;
using test::TempDir;
using test::write_text;

TEST(PackageCacheSlowTest, AChunkWithTheWrongDigestIsNeverCached) {
  TempDir root;
  const std::string published(100000, 'p');
  write_text(root.sub("simple/releases/p0.part"), std::string(100000, 'q'));  // same size, other bytes
  NginxServer server(root.path());
  http_set_extra_ca_file(server.ca_file().c_str());
  UpdateSession session;
  std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", server.base_url().c_str());
  session.baseUrlCount = 1;

  PackageEntry entry;
  entry.chunks.resize(1);
  std::snprintf(entry.chunks[0].file, sizeof entry.chunks[0].file, "simple/releases/p0.part");
  entry.chunks[0].bytes = 100000;
  sha256_hex_of_buffer(published.data(), published.size(), entry.chunks[0].sha256);
  entry.chunkCount = 1;
  entry.bytes = 100000;

  TempDir cache;
  PartedFile package;
  char err[512] = "";
  const PackageRequest request{cache.path().c_str(), "win-x64", "1.2.3", "", &entry};
  EXPECT_FALSE(package_download(&session, request, PackageProgress{0, 100000, {}}, &package, ErrorBuffer{err, sizeof err}));
  EXPECT_TRUE(package.parts.empty());
  // A package chunk, checked or not, fails as a chunk; -12 tells the digest missed.
  EXPECT_STREQ("分块下载失败（状态 -12）", err);
  std::vector<FsDirEntry> left;
  ASSERT_TRUE(fs_list_directory(cache.path().c_str(), &left));
  EXPECT_TRUE(left.empty()) << left.front().name;
}

}  // namespace
}  // namespace kex
