// Publishing large shared files cut by content, with piece indexes beside the assets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sha256.h"
#include "json/json_doc.h"
#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/pointer_check.h"
#include "kexchannel/lib/prune.h"
#include "kexchannel/lib/publish.h"
#include "kexchannel/lib/verify.h"
#include "support/pe_builder.h"
#include "support/temp_dir.h"
#include "update/piece_index.h"
#include "update/shared_manifest.h"

namespace kex::publisher {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Deterministic pseudo-random bytes: the same seed always gives the same content, and different
// seeds give unrelated content. Each draw fills 8 bytes and the last draw is cut to what remains,
// so n = 10 copies 8 bytes and then 2.
std::string noise(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// A 4 MiB archive is 4194304 / 262144 = 16 chunks at this size, which is the floor the insertion
// test checks.
constexpr int64_t kChunk = 262144;
constexpr int64_t kPiece = 16384;

// Client.exe, a large file cut into chunks, a file of an index but one asset, and a file
// too small for an index.
std::string make_client(const TempDir& t, const std::string& archive, bool others = true) {
  std::string dir = t.sub("client");
  test::write_pe_image(dir + "/Client.exe", test::PeImageOptions{});
  write_text(dir + "/Data/archive.pak", archive);
  if (others) {
    // 1100000 bytes is above 1 MiB (1048576), so this file gets a piece index; small.dat, at
    // 1048575 bytes, is one byte short and gets none.
    write_text(dir + "/Data/video.bik", noise(1100000, 2));
    write_text(dir + "/Data/small.dat", noise(1048575, 3));
  }
  return dir;
}

// When ok is false only err means anything; the pointer and manifest fields are filled only after
// a successful publish.
struct Release {
  bool ok = false;
  std::string err;
  PublishStats stats;
  PointerContents pointer;
  std::string manifestText;
  SharedFileManifest manifest;
};

// Starts from schema 4 and the test's chunk and piece sizes, and lets adjust override any of them
// before publishing. It then reads the channel back the way a client would: the pointer through
// pointer_check, then the manifest that the pointer names.
Release publish(const std::string& client, const std::string& channel, const std::string& version,
                std::function<void(PublishOptions&)> adjust = nullptr) {
  PublishOptions o;
  o.clientDir = client;
  o.channelDir = channel;
  o.version = version;
  o.schema = 4;
  o.chunkSize = kChunk;
  o.pieceSize = kPiece;
  if (adjust) adjust(o);
  Release r;
  r.ok = publish_client(o, &r.stats, &r.err);
  // The invalid-option cases stop here, so for them only err is compared.
  if (!r.ok) return r;
  std::vector<std::string> problems;
  pointer_check(read_text(channel_file(channel, kPointerPath)), &r.pointer, &problems);
  EXPECT_EQ(std::vector<std::string>{}, problems);
  r.manifestText = read_text(channel_file(channel, r.pointer.client.manifestPath));
  char err[512] = "";
  // manifest_parse is given the pointer's client section and must return 1; err is streamed only
  // to explain a failure.
  EXPECT_EQ(1, manifest_parse(r.pointer.client, r.manifestText.data(), r.manifestText.size(), &r.manifest, err, sizeof err))
      << err;
  return r;
}

std::vector<std::string> problems_of(const std::string& channel) {
  VerifyResult r;
  verify_channel(channel, &r);
  return r.problems;
}

// Uses the same index i as manifest.entries, so it relies on the "files" array being in the same
// order as the parsed entries.
const cJSON* entry_json(const cJSON* doc, size_t i) {
  return cJSON_GetArrayItem(json_member(doc, "files"), static_cast<int>(i));
}

std::vector<std::string> asset_files(const SharedFileEntry& e) {
  std::vector<std::string> out;
  for (const PackageChunk& c : e.chunks) out.push_back(c.file);
  // A file that is not cut into chunks is stored as a single asset, remoteFile.
  if (out.empty()) out.push_back(e.remoteFile);
  return out;
}

// The pieces of the entry's index with the bytes they name, checked against the assets:
// each piece's digest is that of its byte range in its asset.
std::vector<std::string> piece_digests(const std::string& channel, const Release& r, size_t i) {
  JsonPtr doc = json_parse(r.manifestText.data(), r.manifestText.size());
  const char* file = json_string(json_member(entry_json(doc.get(), i), "pieces"), "file");
  // An entry without a "pieces" member yields an empty list, which the tests use to check whether
  // an index exists.
  if (!file) return {};
  std::string bytes = read_text(channel_file(channel, file));
  const SharedFileEntry& e = r.manifest.entries[i];
  std::vector<int64_t> sizes;
  // The asset sizes go to the decoder together with e.size: the chunk sizes, or the whole file
  // size when there is only one asset.
  for (const PackageChunk& c : e.chunks) sizes.push_back(c.bytes);
  if (sizes.empty()) sizes.push_back(e.size);
  PieceIndex index;
  std::string err;
  EXPECT_TRUE(piece_index_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), e.size, &sizes, &index, &err))
      << err;
  std::vector<std::string> digests;
  std::vector<std::string> assets = asset_files(e);
  size_t asset = 0;
  int64_t at = 0;
  std::string data = read_text(channel_file(channel, assets[0]));
  for (size_t k = 0; k < index.sizes.size(); ++k) {
    // Pieces are walked in order through the assets. When the offset reaches the end of the
    // current asset, the next asset is loaded and the offset goes back to 0. This works only if no
    // piece crosses an asset end; for example, a 262144-byte chunk whose pieces add up to exactly
    // 262144 leaves at equal to data.size().
    if (at == static_cast<int64_t>(data.size())) {
      data = read_text(channel_file(channel, assets[++asset]));
      at = 0;
    }
    char hex[SHA256_HEX_SIZE];
    sha256_hex_of_buffer(data.data() + at, index.sizes[k], hex);
    std::string raw;
    // Writes the raw digest as two lowercase hex digits per byte, the same form that
    // sha256_hex_of_buffer produces, so the two strings can be compared directly.
    for (uint8_t b : index.sha[k]) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      raw += two;
    }
    EXPECT_EQ(hex, raw) << "piece " << k << " of " << e.path;
    digests.push_back(raw);
    at += index.sizes[k];
  }
  return digests;
}

// Counts the digests in now that do not appear in before, counting duplicates each time: now
// {a,b,c} against before {a,c} gives 1.
size_t fresh(const std::vector<std::string>& now, const std::vector<std::string>& before) {
  std::set<std::string> old(before.begin(), before.end());
  size_t n = 0;
  for (const std::string& d : now) n += old.count(d) ? 0 : 1;
  return n;
}

// Empty for an entry that has no chunks.
std::vector<std::string> chunk_digests(const SharedFileEntry& e) {
  std::vector<std::string> out;
  for (const PackageChunk& c : e.chunks) out.push_back(c.sha256);
  return out;
}

TEST(PublishPieces, InsertionChangesOnlyTheChunksAndPiecesAroundIt) {
  TempDir t;
  // 4 << 20 = 4194304 bytes of noise, which gives about 16 chunks and several hundred pieces.
  const std::string archive = noise(4 << 20, 1);
  std::string client = make_client(t, archive);
  std::string channel = t.sub("channel");
  Release first = publish(client, channel, "1.0.0");
  ASSERT_TRUE(first.ok) << first.err;
  EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));

  JsonPtr doc = json_parse(first.manifestText.data(), first.manifestText.size());
  const cJSON* cuts = json_member(doc.get(), "contentCuts");
  EXPECT_STREQ("gear64", json_string(cuts, "method"));
  EXPECT_EQ(kChunk, json_whole_number(json_member(cuts, "chunkSize")));
  EXPECT_EQ(kPiece, json_whole_number(json_member(cuts, "pieceSize")));
  // Entries in path order: archive.pak, small.dat, video.bik.
  ASSERT_EQ("Data/archive.pak", first.manifest.entries[0].path);
  // Entry 1 is small.dat, which is under the 1 MiB size that gets an index.
  EXPECT_EQ(nullptr, json_member(entry_json(doc.get(), 1), "pieces"));  // below 1 MiB
  const char* video_index = json_string(json_member(entry_json(doc.get(), 2), "pieces"), "file");
  ASSERT_NE(nullptr, video_index);
  EXPECT_TRUE(std::string(video_index).ends_with(".pieces")) << video_index;
  std::vector<std::string> pieces_before = piece_digests(channel, first, 0);
  // The bound is 4·4194304 / 16384 / 4 = 256, the number of pieces the archive would have if every
  // piece were exactly kPiece long; the check requires more than that.
  EXPECT_GT(pieces_before.size(), 4u * (4 << 20) / static_cast<size_t>(kPiece) / 4);
  EXPECT_FALSE(piece_digests(channel, first, 2).empty());

  // 1 KiB inserted at 10%: behind it everything is cut as before.
  std::string edited = archive.substr(0, archive.size() / 10) + noise(1024, 9) + archive.substr(archive.size() / 10);
  write_text(client + "/Data/archive.pak", edited);
  Release second = publish(client, channel, "1.0.1");
  ASSERT_TRUE(second.ok) << second.err;
  EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));
  std::vector<std::string> chunks = chunk_digests(second.manifest.entries[0]);
  EXPECT_GE(chunks.size(), 16u);
  // At most 2 of the chunk digests may be new, so every chunk after the edit must come back
  // unchanged.
  EXPECT_LE(fresh(chunks, chunk_digests(first.manifest.entries[0])), 2u) << "of " << chunks.size();
  std::vector<std::string> pieces = piece_digests(channel, second, 0);
  // Likewise at most 4 pieces may be new, because piece digests that still match can be reused.
  EXPECT_LE(fresh(pieces, pieces_before), 4u) << "of " << pieces.size();
  // Stored now: the new chunks, the archive's index, the manifest; the video's index is
  // the same file as before.
  JsonPtr doc2 = json_parse(second.manifestText.data(), second.manifestText.size());
  // The video's index file has the same name as before because the video did not change, so it is
  // not stored again.
  EXPECT_STREQ(video_index, json_string(json_member(entry_json(doc2.get(), 2), "pieces"), "file"));
  EXPECT_LE(second.stats.filesStored, 2 + 2 + 1);

  // Pruning keeps what the new manifest names, the indexes with it.
  PruneStats stats;
  std::string err;
  // Files that only the first release named, such as its replaced archive chunks, are expected to
  // be removed.
  ASSERT_TRUE(prune_channel(channel, false, nullptr, &stats, &err)) << err;
  EXPECT_GT(stats.filesRemoved, 0);
  // Verifying again shows that pruning removed nothing the current release still needs.
  EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));
}

TEST(PublishPieces, PieceSizeChoosesOrDropsTheIndexes) {
  TempDir t;
  std::string client = make_client(t, noise(2 << 20, 1));
  struct Case {
    int64_t pieceSize;
    bool ok;
    bool indexes;
  } cases[] = {{0, true, false}, {4096, true, true}, {4194304, true, true}, {4095, false, false}, {4194305, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieceSize);
    // Each case publishes into its own channel so that no index from an earlier case is left
    // behind.
    std::string channel = t.sub("ch" + std::to_string(c.pieceSize));
    // One asset per file: the index of a file that is not cut into chunks.
    Release r = publish(client, channel, "1.0.0", [&](PublishOptions& o) {
      o.pieceSize = c.pieceSize;
      o.chunkSize = DEFAULT_CHUNK_SIZE;
    });
    ASSERT_EQ(c.ok, r.ok) << r.err;
    if (!r.ok) {
      EXPECT_EQ("--piece-size must be 0 or 4096 to 4194304 bytes", r.err);
      continue;
    }
    EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));
    // Indexes are detected by a manifest string ending in .pieces followed by the closing quote.
    EXPECT_EQ(c.indexes, r.manifestText.find(".pieces\"") != std::string::npos);
    if (c.indexes) {
      EXPECT_FALSE(piece_digests(channel, r, 0).empty());
    }
  }
}

// Content cuts could need more chunks than a file may have; such a file is cut at fixed
// offsets, like a package that large.
TEST(PublishPieces, FallsBackToFixedCutsBeyondTheChunkLimit) {
  TempDir t;
  const int64_t chunk = 4096;
  const size_t size = 2100000;  // at most 2051 content chunks, 513 fixed ones
  std::string client = make_client(t, noise(size, 5), false);
  std::string channel = t.sub("channel");
  Release r = publish(client, channel, "1.0.0", [&](PublishOptions& o) { o.chunkSize = chunk; });
  ASSERT_TRUE(r.ok) << r.err;
  const SharedFileEntry& e = r.manifest.entries[0];
  // ceil(2100000 / 4096) = 513 fixed chunks, since 512 × 4096 = 2097152 leaves 2848 bytes for the
  // last one.
  ASSERT_EQ(static_cast<int32_t>((size + chunk - 1) / chunk), e.chunkCount);
  // Every chunk except the last is exactly 4096 bytes; the last holds the 2848 left over.
  for (int32_t i = 0; i + 1 < e.chunkCount; ++i) ASSERT_EQ(chunk, e.chunks[static_cast<size_t>(i)].bytes);
  EXPECT_FALSE(piece_digests(channel, r, 0).empty());
  EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));

  // A channel cut at fixed offsets on request does not claim content cuts.
  std::string fixed = t.sub("fixed");
  r = publish(client, fixed, "1.0.0", [&](PublishOptions& o) { o.fixedCuts = true; });
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(std::string::npos, r.manifestText.find("contentCuts"));
  // With the default kChunk this is ceil(2100000 / 262144) = 9 chunks.
  ASSERT_EQ(static_cast<int32_t>((size + kChunk - 1) / kChunk), r.manifest.entries[0].chunkCount);
  EXPECT_EQ(std::vector<std::string>{}, problems_of(fixed));
}

// Rewrites the manifest through edit and names the new one in the pointer, as a publisher
// by hand would.
void rewrite_manifest(const std::string& channel, const std::function<void(cJSON* doc)>& edit) {
  const std::string pointer_path = channel_file(channel, kPointerPath);
  std::string pointer = read_text(pointer_path);
  JsonPtr ptr = json_parse(pointer.data(), pointer.size());
  cJSON* shared = cJSON_GetObjectItemCaseSensitive(ptr.get(), "sharedFiles");
  std::string text = read_text(channel_file(channel, cJSON_GetObjectItemCaseSensitive(shared, "manifest")->valuestring));
  JsonPtr doc = json_parse(text.data(), text.size());
  edit(doc.get());
  text = json_print(doc.get());
  char digest[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(text.data(), text.size(), digest);
  write_text(channel_file(channel, manifest_path(digest)), text);
  cJSON_ReplaceItemInObjectCaseSensitive(shared, "manifest", cJSON_CreateString(manifest_path(digest).c_str()));
  cJSON_ReplaceItemInObjectCaseSensitive(shared, "sha256", cJSON_CreateString(digest));
  cJSON_ReplaceItemInObjectCaseSensitive(shared, "bytes", cJSON_CreateNumber(static_cast<double>(text.size())));
  write_text(pointer_path, json_print(ptr.get()));
}

TEST(VerifyPieces, NamesMissingDamagedOrMisalignedIndexes) {
  TempDir t;
  std::string client = make_client(t, noise(2 << 20, 1));
  // The name of entry i's index file; each case uses it only on entries that have one.
  auto index_of = [](const Release& r, size_t i) {
    JsonPtr doc = json_parse(r.manifestText.data(), r.manifestText.size());
    return std::string(json_string(json_member(entry_json(doc.get(), i), "pieces"), "file"));
  };
  struct Case {
    const char* name;
    // Damages the channel; returns the text the problem line must start with.
    std::function<std::string(const std::string& channel, const Release& r)> damage;
  };
  const Case cases[] = {
      {"missing",
       [&](const std::string& ch, const Release& r) {
         fs_remove_file(channel_file(ch, index_of(r, 0)).c_str());
         return index_of(r, 0) + ": missing (piece index of Data/archive.pak)";
       }},
      {"damaged",
       [&](const std::string& ch, const Release& r) {
         std::string path = channel_file(ch, index_of(r, 2));
         std::string bytes = read_text(path);
         // Flips one bit of byte 40 of the video's index, so the size stays the same but the
         // SHA-256 no longer matches.
         bytes[40] ^= 1;
         write_text(path, bytes);
         return index_of(r, 2) + ": SHA-256 ";
       }},
      {"outside the assets",
       [&](const std::string& ch, const Release&) {
         rewrite_manifest(ch, [](cJSON* doc) {
           cJSON* p = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(json_member(doc, "files"), 0), "pieces");
           // The path leaves the assets directory through "..", which verify must report as not
           // under simple/assets/.
           cJSON_ReplaceItemInObjectCaseSensitive(p, "file", cJSON_CreateString("simple/../latest.json"));
         });
         return std::string("Data/archive.pak: its \"pieces\" member is not a file under simple/assets/");
       }},
      {"pieces across chunk ends",
       [&](const std::string& ch, const Release& r) {
         // The archive's pieces as one list of equal pieces: the digest matches, the
         // cuts do not fall on the chunk ends.
         PieceIndex bad;
         bad.pieceSize = kPiece;
         // Equal kPiece pieces across the whole file, with the last piece taking whatever is left.
         // These boundaries ignore where the archive's content-cut chunks end.
         for (int64_t left = r.manifest.entries[0].size; left > 0; left -= kPiece) {
           bad.sizes.push_back(static_cast<uint32_t>(std::min(left, kPiece)));
           bad.sha.emplace_back();
         }
         std::string bytes = piece_index_encode(bad);
         char digest[SHA256_HEX_SIZE];
         sha256_hex_of_buffer(bytes.data(), bytes.size(), digest);
         // The bad index is stored under its own digest, and its file, sha256 and bytes are
         // written into the manifest, so its digest and size check out and only the misalignment
         // is left to report.
         std::string file = piece_index_path(digest);
         write_text(channel_file(ch, file), bytes);
         rewrite_manifest(ch, [&](cJSON* doc) {
           cJSON* p = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(json_member(doc, "files"), 0), "pieces");
           cJSON_ReplaceItemInObjectCaseSensitive(p, "file", cJSON_CreateString(file.c_str()));
           cJSON_ReplaceItemInObjectCaseSensitive(p, "sha256", cJSON_CreateString(digest));
           cJSON_ReplaceItemInObjectCaseSensitive(p, "bytes", cJSON_CreateNumber(static_cast<double>(bytes.size())));
         });
         return file + ": piece index: a piece crosses the end of an asset (piece index of Data/archive.pak)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh channel is published for each case so that no two damages add up.
    std::string channel = t.sub(std::string("ch-") + c.name);
    Release r = publish(client, channel, "1.0.0");
    ASSERT_TRUE(r.ok) << r.err;
    std::string expected = c.damage(channel, r);
    std::vector<std::string> problems = problems_of(channel);
    ASSERT_EQ(1u, problems.size()) << (problems.empty() ? "" : problems[0]);
    // Exactly one problem must be reported, and find returning 0 means it starts with the expected
    // text.
    EXPECT_EQ(0u, problems[0].find(expected)) << problems[0];
  }
}

}  // namespace
}  // namespace kex::publisher
