/*
 * Tests the state cache reader by building JSON documents from element strings, parsing them, and
 * comparing the "path=mtime" list the cache keeps. Each malformed element sits between two good
 * ones, so its skipping shows as nothing between them. Whole documents that must give an empty
 * cache are checked too, along with the file-count limit. The last test checks that load takes a
 * document of exactly 32 MiB but not one byte more.
 */
#include "update/state_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kex {
namespace {

// A digest the parser accepts: 64 lowercase hex digits.
const std::string kDig(64, 'c');

// mtime and size are spliced in as raw JSON text, so a caller passes a quoted string (the default
// "1") or a bare number, which is how the text, fraction and negative cases are built.
std::string element(const std::string& path, const std::string& mtime = R"("1")", const std::string& size = "1",
                    const std::string& sha = kDig) {
  return R"({"path":")" + path + R"(","size":)" + size + R"(,"mtime":)" + mtime + R"(,"sha256":")" + sha + R"("})";
}

// Only "files" is read; "schema" is there to show other members are passed over. An empty list
// gives "files":[], which counts as fewer than one element.
std::string document(const std::vector<std::string>& elements) {
  std::string list;
  for (const auto& e : elements) list += (list.empty() ? "" : ",") + e;
  return R"({"schema":4,"files":[)" + list + "]}";
}

// "path=mtime" of every entry, in order.
std::vector<std::string> remembered(const FileStateCache& cache) {
  std::vector<std::string> out;
  for (const FileStateEntry& e : cache.entries) out.push_back(e.path + "=" + e.mtime);
  return out;
}

std::vector<std::string> parsed(const std::string& doc) {
  FileStateCache cache;
  state_cache_parse(doc.data(), doc.size(), &cache);
  return remembered(cache);
}

TEST(StateCache, MalformedElementsAreSkippedAndTheRestKept) {
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    std::string bad;   // sits between two good elements
    V expected;        // beside "Data/first=1" and "Data/last=1"
  } rows[] = {
      {"mtime as text is kept as it is", element("Data/x", R"("-17 not a number")"), {"Data/x=-17 not a number"}},
      {"mtime of 31 bytes", element("Data/x", "\"" + std::string(31, '9') + "\""), {"Data/x=" + std::string(31, '9')}},
      {"mtime of 32 bytes", element("Data/x", "\"" + std::string(32, '9') + "\""), {}},
      {"mtime a whole number", element("Data/x", "133456789012345"), {"Data/x=133456789012345"}},
      {"mtime a fraction takes its integer part", element("Data/x", "12.75"), {"Data/x=12"}},
      {"mtime zero", element("Data/x", "0"), {"Data/x=0"}},
      {"mtime negative", element("Data/x", "-1"), {}},
      {"mtime past the 64-bit range", element("Data/x", "1e300"), {}},
      {"mtime a boolean", element("Data/x", "true"), {}},
      {"mtime missing", R"({"path":"Data/x","size":1,"sha256":")" + kDig + R"("})", {}},
      {"outside the shared trees", element("Client.exe"), {}},
      {"the player's own files", element("Data/UserData/save.dat"), {}},
      {"a launcher file", element("KexLauncher.settings.json"), {}},
      {"dot-dot segment", element("Data/../Client.exe"), {}},
      {"path missing", R"({"size":1,"mtime":"1","sha256":")" + kDig + R"("})", {}},
      {"size negative", element("Data/x", R"("1")", "-1"), {}},
      {"size a fraction", element("Data/x", R"("1")", "1.5"), {}},
      {"size as text", element("Data/x", R"("1")", R"("1")"), {}},
      {"digest upper case", element("Data/x", R"("1")", "1", std::string(64, 'C')), {}},
      {"digest short", element("Data/x", R"("1")", "1", std::string(63, 'c')), {}},
      {"not an object", "17", {}},
      // The first of two spellings of one file counts.
      {"the first element again in another case", element("DATA/FIRST", R"("2")"), {}},
  };
  // Each row gets its own document, and its name labels the failure.
  for (const Row& r : rows) {
    V expected{"Data/first=1"};
    expected.insert(expected.end(), r.expected.begin(), r.expected.end());
    expected.push_back("Data/last=1");
    EXPECT_EQ(expected, parsed(document({element("Data/first"), r.bad, element("Data/last")}))) << r.name;
  }
}

TEST(StateCache, BadDocumentsGiveAnEmptyCache) {
  std::vector<std::string> many;
  // One element past STATE_CACHE_MAX_FILES, which makes the parser reject the whole document
  // rather than keep the first 100,000.
  for (size_t i = 0; i <= STATE_CACHE_MAX_FILES; ++i) many.push_back(element("Data/f" + std::to_string(i)));
  struct Row {
    const char* name;
    std::string doc;
  } rows[] = {
      {"not JSON", document({element("Data/a")}).substr(1)},
      {"no files", R"({"schema":4})"},
      {"files an object", R"({"files":{"path":"Data/a"}})"},
      {"files empty", document({})},
      {"one file more than an update can list", document(many)},
      {"top level an array", "[" + element("Data/a") + "]"},
  };
  for (const Row& r : rows) EXPECT_EQ(std::vector<std::string>{}, parsed(r.doc)) << r.name;

  // The count of files is a limit, the array's size: 100,000 still count.
  many.pop_back();
  FileStateCache cache;
  const std::string full = document(many);
  state_cache_parse(full.data(), full.size(), &cache);
  ASSERT_EQ(STATE_CACHE_MAX_FILES, cache.entries.size());
  // The lookup ignores ASCII case, so "data/F99999" finds "Data/f99999", the last entry at index
  // 99999.
  EXPECT_EQ(99999, cache.find("data/F99999"));
}

TEST(StateCache, LoadReadsTheDocumentInTheGameRootUpTo32MiB) {
  test::TempDir dir;
  const std::string path = dir.sub(kStateCacheFileName);
  FileStateCache cache;
  // With no document in the game root, load leaves the cache empty rather than failing.
  state_cache_load(dir.path().c_str(), &cache);
  EXPECT_TRUE(cache.entries.empty()) << "no document";

  // Padding inside the document keeps it valid JSON at any size.
  const std::string head = R"({"pad":")";
  const std::string tail = R"(","files":[)" + element("Data/a") + "]}";
  for (int64_t size : {STATE_CACHE_MAX_BYTES, STATE_CACHE_MAX_BYTES + 1}) {
    // The padding is the target size minus head and tail, so the file is exactly 32 MiB, then one
    // byte more; the limit is inclusive, so only the first yields the single element.
    std::string doc = head + std::string(static_cast<size_t>(size) - head.size() - tail.size(), ' ') + tail;
    test::write_text(path, doc);
    state_cache_load(dir.path().c_str(), &cache);
    EXPECT_EQ(size == STATE_CACHE_MAX_BYTES ? 1u : 0u, cache.entries.size()) << size;
  }
}

}  // namespace
}  // namespace kex
