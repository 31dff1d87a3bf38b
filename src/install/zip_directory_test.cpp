#include "install/zip_directory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/noise.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kex {
namespace {

uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

struct Fixture {
  test::TempDir dir;
  std::string zip = dir.sub("p.zip");
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> files;

  void build(const std::string& comment = "") {
    test::ZipBuilder b;
    // Compressible and incompressible content, stored and deflated, an empty file, and
    // entries that are no plain files.
    files = {{"Data/a.txt", std::string(70000, 'a') + "tail"},
             {"Data/noise.bin", test::noise(50000, 7)},
             {"Map/empty.dat", ""},
             {"Sound/stored.wav", test::noise(3000, 9)}};
    for (const auto& [name, data] : files) b.file(name, data, test::kZipDefaultTime, name == "Sound/stored.wav");
    b.directory("Data/sub");
    b.symlink("Data/link", "a.txt");
    b.write(zip);
    bytes = test::read_text(zip);
    if (!comment.empty()) {
      // The end record's comment length is its last field.
      bytes[bytes.size() - 2] = static_cast<char>(comment.size() & 0xFF);
      bytes[bytes.size() - 1] = static_cast<char>(comment.size() >> 8);
      bytes += comment;
      test::write_text(zip, bytes);
    }
  }

  ZipDirectoryPlace find(uint64_t tail_from) {
    ZipDirectoryPlace place;
    uint64_t need = 0;
    EXPECT_EQ(zip_find_directory(std::string_view(bytes).substr(tail_from), tail_from, bytes.size(), &place, &need),
              ZipEndResult::kFound);
    return place;
  }
};

TEST(ZipDirectory, ReadsEveryEntryAndExtractsEachFromItsRecordAlone) {
  for (const std::string& comment : {std::string(), std::string(300, 'c')}) {
    SCOPED_TRACE(comment.size());
    Fixture f;
    f.build(comment);
    // A tail that holds only the end record and the place of a locator before it finds
    // the directory all the same.
    const ZipDirectoryPlace place = f.find(f.bytes.size() - 22 - 20 - comment.size());
    EXPECT_EQ(place.entries, 6u);
    std::vector<ZipDirEntry> entries;
    ASSERT_TRUE(zip_parse_directory(std::string_view(f.bytes).substr(place.offset, place.size), place, &entries));
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_FALSE(entries[4].plain_file);  // directory
    EXPECT_FALSE(entries[5].plain_file);  // link
    for (size_t i = 0; i < f.files.size(); ++i) {
      const ZipDirEntry& e = entries[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.name, f.files[i].first);
      EXPECT_TRUE(e.plain_file);
      EXPECT_EQ(e.size, f.files[i].second.size());
      EXPECT_EQ(e.crc, crc_of(f.files[i].second));
      EXPECT_GT(e.record_end, e.local_offset);
      // The record in two pieces, the first cut inside the header.
      const uint64_t cut = e.local_offset + 7;
      const std::vector<ByteSpan> spans = {{f.zip, e.local_offset, cut - e.local_offset},
                                           {f.zip, cut, e.record_end - cut}};
      const std::string out = f.dir.sub("out");
      ASSERT_TRUE(zip_extract_record(e, spans, out));
      EXPECT_EQ(test::read_text(out), f.files[i].second);
    }
  }
}

void put_le(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The same archive with its end in the 64-bit form large packages have: the end record's
// fields all ones, the true values in the 64-bit end record its locator points to.
TEST(ZipDirectory, FindsTheDirectoryThroughThe64BitEndRecord) {
  Fixture f;
  f.build();
  const ZipDirectoryPlace place = f.find(0);
  std::string zip = f.bytes.substr(0, f.bytes.size() - 22);
  const uint64_t record = zip.size();
  put_le(&zip, 0x06064b50, 4);
  put_le(&zip, 44, 8);
  put_le(&zip, 45, 2);
  put_le(&zip, 45, 2);
  put_le(&zip, 0, 4);
  put_le(&zip, 0, 4);
  put_le(&zip, place.entries, 8);
  put_le(&zip, place.entries, 8);
  put_le(&zip, place.size, 8);
  put_le(&zip, place.offset, 8);
  put_le(&zip, 0x07064b50, 4);
  put_le(&zip, 0, 4);
  put_le(&zip, record, 8);
  put_le(&zip, 1, 4);
  put_le(&zip, 0x06054b50, 4);
  put_le(&zip, 0, 4);
  put_le(&zip, 0xFFFF, 2);
  put_le(&zip, 0xFFFF, 2);
  put_le(&zip, 0xFFFFFFFF, 4);
  put_le(&zip, 0xFFFFFFFF, 4);
  put_le(&zip, 0, 2);

  ZipDirectoryPlace found;
  uint64_t need = 0;
  // A tail that begins after the 64-bit record, or even inside its locator, asks for
  // the bytes from the record's start.
  uint64_t from = zip.size() - 22 - 20;
  EXPECT_EQ(zip_find_directory(std::string_view(zip).substr(from), from, zip.size(), &found, &need),
            ZipEndResult::kNeedMore);
  EXPECT_EQ(need, record);
  from = zip.size() - 30;
  EXPECT_EQ(zip_find_directory(std::string_view(zip).substr(from), from, zip.size(), &found, &need),
            ZipEndResult::kNeedMore);
  EXPECT_EQ(need, zip.size() - 22 - 20);
  ASSERT_EQ(zip_find_directory(std::string_view(zip).substr(record), record, zip.size(), &found, &need),
            ZipEndResult::kFound);
  EXPECT_EQ(found.offset, place.offset);
  EXPECT_EQ(found.size, place.size);
  EXPECT_EQ(found.entries, place.entries);
}

TEST(ZipDirectory, RefusesWhatIsNotTheRecordOrTheDirectoryItClaims) {
  Fixture f;
  f.build();
  const ZipDirectoryPlace place = f.find(0);
  std::vector<ZipDirEntry> entries;
  ASSERT_TRUE(zip_parse_directory(std::string_view(f.bytes).substr(place.offset, place.size), place, &entries));

  // A directory cut short, or with another count than the end record's.
  std::vector<ZipDirEntry> out;
  EXPECT_FALSE(zip_parse_directory(std::string_view(f.bytes).substr(place.offset, place.size - 1),
                                   ZipDirectoryPlace{place.offset, place.size - 1, place.entries}, &out));
  EXPECT_FALSE(zip_parse_directory(std::string_view(f.bytes).substr(place.offset, place.size),
                                   ZipDirectoryPlace{place.offset, place.size, place.entries + 1}, &out));
  // No end record at all.
  ZipDirectoryPlace none;
  uint64_t need = 0;
  EXPECT_EQ(zip_find_directory(std::string_view(f.bytes).substr(0, 1000), 0, 1000, &none, &need), ZipEndResult::kBad);

  // Data whose CRC-32 no longer matches, and a record read from the wrong place.
  const ZipDirEntry& stored = entries[3];
  test::zip_corrupt_entry_data(f.zip, stored.name);
  const std::string out_file = f.dir.sub("out");
  EXPECT_FALSE(zip_extract_record(stored, {{f.zip, stored.local_offset, stored.record_end - stored.local_offset}},
                                  out_file));
  const ZipDirEntry& deflated = entries[0];
  EXPECT_FALSE(zip_extract_record(
      deflated, {{f.zip, deflated.local_offset + 1, deflated.record_end - deflated.local_offset - 1}}, out_file));
}

}  // namespace
}  // namespace kex
