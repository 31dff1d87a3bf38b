/*
 * Tests manifest_parse by building manifest JSON as text from small helpers, which fill in valid
 * defaults so that each case breaks only the rule it names. The helper announcing() makes a
 * ChannelPointer that matches a document byte for byte, so its length, digest, count and total
 * checks pass unless a case changes them. The helper parse_error() turns a parse into one string:
 * empty when the manifest is accepted, otherwise the error message. It also checks that a refused
 * manifest leaves the output empty. Cases are checked one by one, each against its expected
 * message.
 */
#include "update/shared_manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs/sha256.h"

namespace kex {
namespace {

// Sixty-four lowercase hex digits pass the digest format check. kDigA stands for whole-file
// digests and kDigB for chunk and piece-index digests, so a mix-up between the two shows in the
// assertions.
const std::string kDigA(64, 'a');
const std::string kDigB(64, 'b');
// Given to the zero-size entry in the first test, then checked on its record, to show a record
// carries the entry's digest text.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A whole-file entry. The default remote file lies under simple/assets/, which the remote-path
// rule requires, so callers only pass "file" when testing that rule.
std::string whole(const std::string& path, int64_t size, const std::string& file = "simple/assets/x") {
  return R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + kDigA +
         R"(","file":")" + file + R"("})";
}

// One chunk object. It has no "path", so the file counting in RefusesBadDocumentsAndEntries never
// counts chunks as files.
std::string chunk(int64_t bytes, const std::string& file = "simple/assets/c", const std::string& sha = kDigB) {
  return R"({"file":")" + file + R"(","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" + sha + R"("})";
}

// A chunked entry has no "file" member. For example, chunked("Sound/Big.pak", 30, {chunk(10),
// chunk(20)}) lists two chunks whose bytes add up to the size of 30, which the chunk-sum rule
// needs.
std::string chunked(const std::string& path, int64_t size, const std::vector<std::string>& chunks) {
  std::string list;
  for (const auto& c : chunks) list += (list.empty() ? "" : ",") + c;
  return R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + kDigA +
         R"(","chunks":[)" + list + "]}";
}

// The schema is pasted in as raw JSON text, so "4.0" tests a float equal to 4 and R"("4")" tests a
// JSON string.
std::string document(const std::vector<std::string>& files, const std::string& schema = "4") {
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "" : ",") + f;
  return R"({"schema":)" + schema + R"(,"files":[)" + list + "]}";
}

// The pointer fields that announce exactly this document.
ChannelPointer announcing(const std::string& doc, uint32_t files, int64_t total) {
  ChannelPointer c;
  c.manifestBytes = static_cast<int64_t>(doc.size());
  // The digest covers these exact bytes, so any later edit to the document, even one of the same
  // length, no longer matches it.
  sha256_hex_of_buffer(doc.data(), doc.size(), c.manifestSha256);
  c.manifestFileCount = files;
  c.manifestTotalBytes = total;
  return c;
}

std::string parse_error(const ChannelPointer& c, const std::string& doc) {
  SharedFileManifest m;
  // The buffer starts non-empty so that a failure which writes no message cannot pass as an empty
  // result.
  char err[512] = "untouched";
  int ok = manifest_parse(c, doc.data(), doc.size(), &m, err, sizeof err);
  if (ok) return "";
  // manifest_parse promises an empty *out on failure. A half-built entry list here would break
  // that promise.
  EXPECT_TRUE(m.entries.empty() && m.records.empty());
  return err;
}

std::vector<std::string> repeat(size_t n, const std::string& item) { return std::vector<std::string>(n, item); }

// Three entries: whole (5 bytes), chunked (10 + 20 bytes) and empty (0 bytes, with an unknown
// "extra" member that must be ignored). So the announced total is 5 + 30 + 0 = 35.
TEST(SharedManifest, BuildsEntriesAndRecordsInDocumentOrder) {
  std::string doc = document({
      whole("Data/Maps/a.bin", 5, "simple/assets/aa/a"),
      chunked("Sound/Big.pak", 30, {chunk(10, "simple/assets/c1"), chunk(20, "simple/assets/c2")}),
      R"({"path":"Localization/empty.txt","size":0,"sha256":")" + kEmptyDigest +
          R"(","file":"simple/assets/e","extra":1})",
  });
  SharedFileManifest m;
  char err[512] = "";
  ASSERT_EQ(1, manifest_parse(announcing(doc, 3, 35), doc.data(), doc.size(), &m, err, sizeof err)) << err;
  ASSERT_EQ(3u, m.entries.size());
  ASSERT_EQ(3u, m.records.size());

  EXPECT_EQ("Data/Maps/a.bin", m.entries[0].path);
  EXPECT_EQ("simple/assets/aa/a", m.entries[0].remoteFile);
  EXPECT_EQ(0, m.entries[0].chunkCount);

  const SharedFileEntry& big = m.entries[1];
  EXPECT_EQ("Sound/Big.pak", big.path);
  EXPECT_TRUE(big.remoteFile.empty());
  ASSERT_EQ(2, big.chunkCount);
  // A chunk's file is compared as a C string, not as a std::string.
  EXPECT_STREQ("simple/assets/c2", big.chunks[1].file);
  EXPECT_EQ(20, big.chunks[1].bytes);
  EXPECT_EQ(kDigB, big.chunks[1].sha256);
  EXPECT_EQ(0, big.needsUpdate);
  EXPECT_EQ(0, big.staged);

  for (size_t i = 0; i < 3; ++i) {
    // EXPECT_EQ on two const char* compares addresses. This checks that each record points at its
    // entry's own path buffer rather than holding a copy.
    EXPECT_EQ(m.entries[i].path.c_str(), m.records[i].path) << i;
    EXPECT_EQ(m.entries[i].sha256, m.records[i].sha256) << i;
    EXPECT_EQ(m.entries[i].size, m.records[i].size) << i;
  }
  EXPECT_EQ(kEmptyDigest, m.records[2].sha256);

  // The records keep pointing at the entries when the manifest changes hands.
  SharedFileManifest moved = std::move(m);
  EXPECT_STREQ("Sound/Big.pak", moved.records[1].path);
  // manifest_free must leave both vectors empty, even on a manifest that was moved into.
  manifest_free(&moved);
  EXPECT_TRUE(moved.entries.empty() && moved.records.empty());
}

// Each case changes the pointer or the document after the announcement. Length is checked before
// digest: adding or dropping a byte gives the download message. Replacing the closing ']' keeps
// the length, breaks both JSON and digest, and still gives the digest message, because the digest
// is checked before any parsing.
TEST(SharedManifest, DocumentMustBeTheAnnouncedOne) {
  std::string doc = document({whole("Data/a", 1)});
  ChannelPointer good = announcing(doc, 1, 1);
  struct Case {
    const char* name;
    std::function<void(ChannelPointer&, std::string&)> change;
    const char* message;
  } cases[] = {
      {"one byte longer", [](ChannelPointer&, std::string& d) { d += ' '; }, kMsgManifestDownload},
      {"one byte shorter", [](ChannelPointer&, std::string& d) { d.pop_back(); }, kMsgManifestDownload},
      {"same length, other bytes", [](ChannelPointer&, std::string& d) { d[d.size() - 2] = ' '; },
       kMsgManifestDigest},
      {"one file more announced", [](ChannelPointer& c, std::string&) { c.manifestFileCount = 2; },
       kMsgManifestFormat},
      {"one file fewer announced", [](ChannelPointer& c, std::string&) { c.manifestFileCount = 0; },
       kMsgManifestFormat},
      {"other total announced", [](ChannelPointer& c, std::string&) { c.manifestTotalBytes = 2; },
       kMsgManifestTotal},
  };
  // Each case works on fresh copies of the good pointer and document, so no change carries over
  // into the next case.
  for (const auto& tc : cases) {
    ChannelPointer c = good;
    std::string d = doc;
    tc.change(c, d);
    EXPECT_EQ(tc.message, parse_error(c, d)) << tc.name;
  }
}

// Boundaries shown here: 2000 chunks get past the count rule and fail only on the sum (2000 bytes
// against size 1), while 2001 chunks are refused. A chunk of 25165824 bytes (24 × 1048576) is
// allowed and one more byte is not. A remote path of 14 + 205 = 219 bytes is accepted and 220 is
// refused. The last case shows that a remote-path fault in entry two comes before the duplicate in
// entry three.
TEST(SharedManifest, RefusesBadDocumentsAndEntries) {
  // A valid whole entry of one byte, for the document-level cases.
  const std::string one = whole("Data/a", 1);
  struct Case {
    const char* name;
    std::string doc;
    const char* message;  // "" when accepted
  } cases[] = {
      {"schema 4.0", document({one}, "4.0"), ""},
      {"schema as a string", document({one}, R"("4")"), kMsgManifestFormat},
      {"schema 4.5", document({one}, "4.5"), kMsgManifestFormat},
      {"schema 5", document({one}, "5"), kMsgManifestFormat},
      {"not JSON", R"({"schema":4,"files":[)", kMsgManifestFormat},
      {"files not an array", R"({"schema":4,"files":{"a":1}})", kMsgManifestFormat},
      {"top level an array", "[4]", kMsgManifestFormat},

      {"Client.exe", document({whole("Client.exe", 1)}), kMsgManifestEntry},
      {"outside the shared trees", document({whole("Plugins/x.dll", 1)}), kMsgManifestEntry},
      {"player's own files", document({whole("Data/UserData/save.dat", 1)}), kMsgManifestEntry},
      {"dot-dot segment", document({whole("Data/../Client.exe", 1)}), kMsgManifestEntry},
      {"key letter case", document({R"({"Path":"Data/a","size":1,"sha256":")" + kDigA + R"(","file":"simple/assets/x"})"}),
       kMsgManifestEntry},
      {"size 1.5", document({R"({"path":"Data/a","size":1.5,"sha256":")" + kDigA + R"(","file":"simple/assets/x"})"}),
       kMsgManifestEntry},
      {"size -1", document({R"({"path":"Data/a","size":-1,"sha256":")" + kDigA + R"(","file":"simple/assets/x"})"}),
       kMsgManifestEntry},
      {"upper-case digest",
       document({R"({"path":"Data/a","size":1,"sha256":")" + std::string(64, 'A') + R"(","file":"simple/assets/x"})"}),
       kMsgManifestEntry},
      {"both file and chunks",
       document({R"({"path":"Data/a","size":1,"sha256":")" + kDigA + R"(","file":"simple/assets/x","chunks":[)" +
                 chunk(1) + "]}"}),
       kMsgManifestEntry},
      {"file and null chunks",
       document({R"({"path":"Data/a","size":1,"sha256":")" + kDigA + R"(","file":"simple/assets/x","chunks":null})"}),
       kMsgManifestEntry},
      {"neither", document({R"({"path":"Data/a","size":1,"sha256":")" + kDigA + R"("})"}), kMsgManifestEntry},
      {"numeric file, no chunks", document({R"({"path":"Data/a","size":1,"sha256":")" + kDigA + R"(","file":7})"}),
       kMsgManifestEntry},

      {"duplicate by letter case", document({whole("Data/a.bin", 1), whole("data/A.BIN", 0)}),
       kMsgManifestDuplicate},
      {"remote outside assets", document({whole("Data/a", 1, "simple/releases/x")}), kMsgManifestRemotePath},
      {"remote with a dot-dot", document({whole("Data/a", 1, "simple/assets/../latest.json")}),
       kMsgManifestRemotePath},
      {"empty file delivered whole", document({whole("Data/a", 0), whole("Data/b", 1)}), ""},

      {"chunks an object", document({R"({"path":"Data/a","size":1,"sha256":")" + kDigA + R"(","chunks":{}})"}),
       kMsgManifestChunkCount},
      {"chunks empty", document({chunked("Data/a", 1, {})}), kMsgManifestChunkCount},
      {"2001 chunks", document({chunked("Data/a", 2001, repeat(2001, chunk(1)))}), kMsgManifestChunkCount},
      {"2000 chunks", document({chunked("Data/a", 1, repeat(2000, chunk(1)))}), kMsgManifestChunkSum},
      {"chunk of 24 MiB", document({chunked("Data/a", 1, {chunk(25165824)})}), kMsgManifestChunkSum},
      {"chunk past 24 MiB", document({chunked("Data/a", 1, {chunk(25165825)})}), kMsgManifestChunkMeta},
      {"empty chunk", document({chunked("Data/a", 1, {chunk(0)})}), kMsgManifestChunkMeta},
      // Remote paths obey the relative-path length rule (219 bytes) before the 255-byte field.
      {"chunk path of 219 bytes", document({chunked("Data/a", 1, {chunk(1, "simple/assets/" + std::string(205, 'x'))})}),
       ""},
      {"chunk path of 220 bytes", document({chunked("Data/a", 1, {chunk(1, "simple/assets/" + std::string(206, 'x'))})}),
       kMsgManifestChunkMeta},
      {"chunk outside assets", document({chunked("Data/a", 1, {chunk(1, "simple/manifests/c")})}),
       kMsgManifestChunkMeta},
      {"chunk digest upper case", document({chunked("Data/a", 1, {chunk(1, "simple/assets/c", std::string(64, 'B'))})}),
       kMsgManifestChunkMeta},
      {"empty file in chunks", document({chunked("Data/a", 0, {chunk(1)})}), kMsgManifestChunkSum},

      // The first fault of the first bad entry decides.
      {"entry fault before a later duplicate", document({whole("Data/a", 1), whole("Map/b", 1, "simple/x"),
                                                         whole("DATA/A", 1)}),
       kMsgManifestRemotePath},
  };
  for (const auto& tc : cases) {
    // Announce as many files as the document lists (every accepted case holds 1 byte in
    // all), so only the rule under test can fail.
    uint32_t files = 0;
    // Counting both key spellings announces the entry whose key is "Path" as well. Its fault then
    // comes from the entry check, not from the file count.
    for (const char* key : {R"("path")", R"("Path")"}) {
      for (size_t p = tc.doc.find(key); p != std::string::npos; p = tc.doc.find(key, p + 1)) ++files;
    }
    // A total of 1 fits every accepted case. For example, "empty file delivered whole" holds 0 + 1
    // bytes.
    EXPECT_EQ(tc.message, parse_error(announcing(tc.doc, files, 1), tc.doc)) << tc.name;
  }
}

// The cut parameters and piece indexes only save bytes: a member this launcher cannot
// follow is left out, and the manifest stands as it would without it.
TEST(SharedManifest, OptionalCutMembersAreKeptWhenWellFormedAndNeverRefuse) {
  // A well-formed piece-index path. Kept indexes must report it back unchanged.
  const std::string idx = "simple/assets/ab/cdef.pieces";
  auto cuts = [](const std::string& body) { return R"(,"contentCuts":)" + body; };
  // One whole-file entry of 3000000 bytes, so the announced total is fixed and only the "pieces"
  // member varies.
  auto pieces = [](const std::string& body) {
    return R"({"path":"Data/big.pak","size":3000000,"sha256":")" + kDigA +
           R"(","file":"simple/assets/w","pieces":)" + body + "}";
  };
  auto ref = [&](const std::string& file, const std::string& sha, const std::string& bytes) {
    return R"({"file":")" + file + R"(","sha256":")" + sha + R"(","bytes":)" + bytes + "}";
  };
  // The kept values are checked in the last part of this test.
  const std::string good_cuts = R"({"method":"gear64","chunkSize":65536,"pieceSize":131072})";
  // An index of 88 bytes, accepted below.
  const std::string good_ref = ref(idx, kDigB, "88");
  struct Case {
    const char* name;
    std::string top;    // members after "files"
    std::string entry;  // the entry's "pieces" member
    bool cuts;          // contentCuts kept
    // In these cases, index lengths 52 and 88 are kept. Lengths 16 (no piece), 51 and 89 are
    // dropped, as are fractional lengths.
    int64_t index;      // length of the entry's index as kept, 0 when left out
  } cases[] = {
      {"both well formed", cuts(good_cuts), good_ref, true, 88},
      {"neither", "", "null", false, 0},
      {"other method", cuts(R"({"method":"rabin","chunkSize":65536,"pieceSize":131072})"), good_ref, false, 88},
      {"method missing", cuts(R"({"chunkSize":65536,"pieceSize":131072})"), good_ref, false, 88},
      {"chunk size as text", cuts(R"({"method":"gear64","chunkSize":"65536","pieceSize":131072})"), good_ref, false,
       88},
      {"piece size below the cutter's minimum", cuts(R"({"method":"gear64","chunkSize":65536,"pieceSize":4095})"),
       good_ref, false, 88},
      {"no piece indexes", cuts(R"({"method":"gear64","chunkSize":65536,"pieceSize":0})"), good_ref, true, 88},
      {"smallest sizes", cuts(R"({"method":"gear64","chunkSize":4096,"pieceSize":4096})"), good_ref, true, 88},
      {"chunk size past 24 MiB", cuts(R"({"method":"gear64","chunkSize":25165825,"pieceSize":131072})"), good_ref,
       false, 88},
      {"cuts an array", cuts("[1]"), good_ref, false, 88},
      {"index outside the assets", cuts(good_cuts), ref("simple/releases/x.pieces", kDigB, "88"), true, 0},
      {"index path with a dot-dot", cuts(good_cuts), ref("simple/assets/../latest.json", kDigB, "88"), true, 0},
      {"index digest in upper case", cuts(good_cuts), ref(idx, std::string(64, 'B'), "88"), true, 0},
      {"index of one piece", cuts(good_cuts), ref(idx, kDigB, "52"), true, 52},
      {"index shorter than one piece", cuts(good_cuts), ref(idx, kDigB, "51"), true, 0},
      {"index of no piece", cuts(good_cuts), ref(idx, kDigB, "16"), true, 0},
      {"index length between pieces", cuts(good_cuts), ref(idx, kDigB, "89"), true, 0},
      {"index length a fraction", cuts(good_cuts), ref(idx, kDigB, "88.5"), true, 0},
      {"index a string", cuts(good_cuts), R"("simple/assets/x.pieces")", true, 0},
  };
  for (const auto& tc : cases) {
    // contentCuts comes after the files array here. The last part of this test puts it before the
    // array, so member order does not matter.
    const std::string doc = R"({"schema":4,"files":[)" + pieces(tc.entry) + "]" + tc.top + "}";
    SharedFileManifest m;
    char err[512] = "";
    // Every case must still parse. A malformed optional member is dropped and never refuses the
    // manifest.
    ASSERT_EQ(1, manifest_parse(announcing(doc, 1, 3000000), doc.data(), doc.size(), &m, err, sizeof err))
        << tc.name << ": " << err;
    EXPECT_EQ(tc.cuts, m.cuts.valid) << tc.name;
    if (tc.cuts) {
      // Whenever cuts are kept, sizes are at least 4096, and a piece size may also be 0. A piece
      // size of 4095 dropped the whole contentCuts member, not just that field.
      EXPECT_GE(m.cuts.chunkSize, 4096) << tc.name;
      EXPECT_TRUE(m.cuts.pieceSize == 0 || m.cuts.pieceSize >= 4096) << tc.name;
    }
    // The entry's pieces pointer is set exactly when the case expects a kept index.
    ASSERT_EQ(tc.index != 0, m.entries[0].pieces != nullptr) << tc.name;
    if (tc.index) {
      EXPECT_EQ(tc.index, m.entries[0].pieces->bytes) << tc.name;
      EXPECT_EQ(idx, m.entries[0].pieces->file) << tc.name;
      EXPECT_EQ(kDigB, m.entries[0].pieces->sha256) << tc.name;
    }
  }

  // The values themselves, and a chunked entry's index.
  const std::string doc = R"({"schema":4,"contentCuts":)" + good_cuts + R"(,"files":[)" +
                          R"({"path":"Data/a","size":30,"sha256":")" + kDigA + R"(","chunks":[)" + chunk(10) + "," +
                          chunk(20) + R"(],"pieces":)" + good_ref + "}]}";
  // A chunked entry can carry a piece index too, and contentCuts placed before "files" is read the
  // same way.
  SharedFileManifest m;
  char err[512] = "";
  ASSERT_EQ(1, manifest_parse(announcing(doc, 1, 30), doc.data(), doc.size(), &m, err, sizeof err)) << err;
  EXPECT_EQ(65536, m.cuts.chunkSize);
  EXPECT_EQ(131072, m.cuts.pieceSize);
  ASSERT_NE(nullptr, m.entries[0].pieces);
  EXPECT_EQ(idx, m.entries[0].pieces->file);
}

// The duplicate check compares paths without regard to letter case.
TEST(SharedManifest, FindsDuplicatesAmongManyFiles) {
  // Enough files for the duplicate table to grow well past its smallest size, with the
  // clash far from its first occurrence.
  std::vector<std::string> files;
  // Each file holds one byte, so the announced total equals the file count.
  for (int i = 0; i < 5000; ++i) files.push_back(whole("Data/f" + std::to_string(i) + ".bin", 1));
  std::string unique = document(files);
  EXPECT_EQ("", parse_error(announcing(unique, 5000, 5000), unique));

  // "DATA/F17.BIN" clashes only by letter case with "Data/f17.bin", which sits near the start of
  // 5000 entries.
  files.push_back(whole("DATA/F17.BIN", 1));
  std::string dup = document(files);
  // Count and total are raised to 5001, so only the duplicate rule can fail.
  EXPECT_EQ(kMsgManifestDuplicate, parse_error(announcing(dup, 5001, 5001), dup));
}

TEST(SharedManifest, MessageIsTruncatedToTheBuffer) {
  std::string doc = document({whole("Plugins/x", 1)});
  SharedFileManifest m;
  char err[7];
  // Filling the buffer with 'x' leaves no terminator. The comparison only holds if manifest_parse
  // writes at most 6 message bytes and puts a NUL in err[6].
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(0, manifest_parse(announcing(doc, 1, 1), doc.data(), doc.size(), &m, err, sizeof err));
  EXPECT_EQ(std::string(kMsgManifestEntry).substr(0, 6), err);
}

}  // namespace
}  // namespace kex
