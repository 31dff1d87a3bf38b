// The in-place reader against cJSON itself: every text must be accepted or refused as
// cJSON_ParseWithLength does, and lookups must find what cJSON's lookups find.
#include "json/json_scan.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdint>
#include <random>
#include <string>

#include "json/json_doc.h"

namespace kex {
namespace {

// What cJSON makes of the text, in the terms of the reader: accepted, and for an accepted
// object the members a channel document looks at.
struct Reading {
  // The defaults differ from anything either reader produces (readers give -1 for a missing
  // number), so a member one reader skips and the other sets shows as a mismatch.
  bool accepted = false;
  std::string product = "<none>";
  int64_t schema = -2;
  int64_t packages = -2;
  std::string firstId = "<none>";
};

Reading by_cjson(const std::string& text) {
  Reading r;
  JsonPtr doc = json_parse(text.data(), text.size());
  r.accepted = doc != nullptr;
  if (!doc) return r;
  if (const char* p = json_string(doc.get(), "product")) r.product = p;
  r.schema = json_whole_number(json_member(doc.get(), "schema"));
  const cJSON* packages = json_member(doc.get(), "sharedPackages");
  // A member that is no array counts -1, matching array_size.
  r.packages = cJSON_IsArray(packages) ? cJSON_GetArraySize(packages) : -1;
  // Only the first item is read, and only when it is an object with a string id.
  if (cJSON_IsArray(packages) && packages->child) {
    if (const char* id = json_string(packages->child, "id")) r.firstId = id;
  }
  return r;
}

Reading by_scan(const std::string& text) {
  Reading r;
  JsonText doc(text.data(), text.size());
  r.accepted = doc.parse();
  if (!r.accepted) return r;
  if (auto p = doc.string(doc.member(doc.root(), "product"))) r.product = *p;
  r.schema = doc.whole_number(doc.member(doc.root(), "schema"));
  const JsonValue packages = doc.member(doc.root(), "sharedPackages");
  // The cap is large enough never to cut the count short.
  r.packages = doc.array_size(packages, 1 << 30);
  // The callback returns false after the first item, so only packages->child's counterpart is
  // read.
  doc.for_each_item(packages, [&](JsonValue item) {
    if (auto id = doc.string(doc.member(item, "id"))) r.firstId = *id;
    return false;
  });
  return r;
}

void expect_same(const std::string& text) {
  const Reading want = by_cjson(text);
  const Reading got = by_scan(text);
  EXPECT_EQ(want.accepted, got.accepted);
  EXPECT_EQ(want.product, got.product);
  EXPECT_EQ(want.schema, got.schema);
  EXPECT_EQ(want.packages, got.packages);
  EXPECT_EQ(want.firstId, got.firstId);
}

TEST(JsonScanTest, ReadsWhatCjsonReads) {
  // One string sits at the nesting limit of 1000 and the other one past it; each is closed below.
  const std::string deep(1000, '[');
  const std::string deeper(1001, '[');
  const char* const rows[] = {
      R"({"product":"p","schema":4})",
      "\xEF\xBB\xBF{\"product\":\"bom\"}",
      R"({"product":"p"} trailing garbage)",
      R"(  {"schema":4.0})",
      R"({"schema":4.5})",
      R"({"schema":"4"})",
      R"({"schema":-0})",
      R"({"schema":+4})",
      R"({"schema":1e400})",
      R"({"schema":01})",
      R"({"schema":.5})",
      R"({"schema":4.})",
      R"({"schema":1-2})",
      R"({"schema":12345678901234567890123456789012345678901234567890123456789012345})",
      R"({"schema":-})",
      R"({"schema":99999999999999999999999999999999999999999999999.1234567890.1234567})",
      R"({"product":"a","product":"b"})",
      R"({"prod\u0000x":"a","product":"b"})",
      R"({"product":"p\u0000q"})",
      R"({"product":"\uZZZZ"})",
      R"({"product":"\ud800"})",
      R"({"product":"\ud83d\ude00"})",
      R"({"product":"\udc00"})",
      R"({"product":"\q"})",
      R"({"product":"\/\b\f\n\r\t\"\\"})",
      "{\"product\":\"raw\x01control\"}",
      "{\"product\":\"x\\",
      R"({"product":"x)",
      R"({"a":{})",
      R"({"a":{} )",
      R"({"a":[1,2,])",
      R"({"a":[,1]})",
      R"({"a":1,})",
      R"({,"a":1})",
      R"({"a" 1})",
      R"({1:2})",
      R"([1,2])",
      R"("just a string")",
      R"(nul)",
      R"(null)",
      R"(truex)",
      "{\"a\":\x00\"x\"}",
      "",
      "   ",
      R"({"sharedPackages":[{"id":"base"},{"id":"maps"},3,[]]})",
      R"({"sharedPackages":[]})",
      R"({"sharedPackages":{"id":"x"}})",
  };
  // SCOPED_TRACE names the row in any failure message. A row holding \x00 reaches expect_same
  // through its char pointer and so ends at that byte.
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    expect_same(row);
  }
  // NUL bytes count as white space between tokens.
  expect_same(std::string("{\"schema\":\0 4}", 14));
  // Accepted at the limit; the next line must be refused by both readers.
  expect_same(deep + std::string(1000, ']'));
  expect_same(deeper + std::string(1001, ']'));
}

// Damaged copies of a document in every way a byte can be damaged, read both ways.
TEST(JsonScanTest, DamagedDocumentsReadAsCjsonReadsThem) {
  // The base document mixes escapes, nested objects, null, and an array of a number and literals,
  // so random edits reach every kind of token.
  const std::string base =
      R"({"product":"kex","schema":3,"version":"1.0.0","sharedPackages":[{"id":"base","bytes":10,)"
      R"("chunks":[{"file":"simple/releases/a","bytes":10,"sha256":"\u0041b"}]},{"id":"x\ty"}],)"
      R"("launchers":{"version":"2.4.2","flavors":{"zu":{"platforms":{"win-x64":null}}}},"n":[-1.5e3,true,false]})";
  const std::string alphabet = "{}[],:\"\\u0123456789.eE+-tfnrl \x00\x01\xff";
  // A fixed seed makes any failing round repeat on the next run.
  std::mt19937 random(20261217);
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    // Each round makes one to three edits.
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // at may equal the size, so an insert can append; replace and erase skip that position.
      const size_t at = random() % (text.size() + 1);
      const char ch = alphabet[random() % alphabet.size()];
      // Replace, insert and erase are equally likely.
      switch (random() % 3) {
        case 0: if (at < text.size()) text[at] = ch; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch); break;
        default: if (at < text.size()) text.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(text);
    expect_same(text);
    // The test stops at the first mismatch, so the trace shows a single text.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kex
