// A zip read from its parts: cut anywhere, it reads back exactly as the whole file, by the
// zip reader and as a raw stream, on several readers at once; parts that are missing or
// of another size fail the open with the message players see.
#include "install/chunked_zip_source.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/fs.h"
#include "install/install_messages.h"
#include "install/install_package.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kex {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Bytes deflate cannot shrink, so that the entry's data spans several parts.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// A run of one byte stored twice its length, so that one part file can stand for both
// of its halves.
constexpr size_t kRunHalf = 700;

const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"Data/noise.bin", noise(3000, 1)},
    {"Data/text.txt", std::string(2000, 't') + "end"},
    {"Data/run.bin", std::string(2 * kRunHalf, 'Q')},
    {"Data/empty.bin", ""},
};

class ChunkedZipSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ZipBuilder zip;
    for (const auto& [name, data] : kEntries) zip.file(name, data, test::kZipDefaultTime, name == "Data/run.bin");
    zip.write(dir_.sub("whole.zip"));
    bytes_ = read_text(dir_.sub("whole.zip"));
  }

  size_t find(const std::string& what, size_t from = 0) const {
    const size_t at = bytes_.find(what, from);
    EXPECT_NE(at, std::string::npos) << "no " << what.size() << "-byte marker";
    return at;
  }

  // The package cut before each offset (ascending; one may repeat for an empty part),
  // each part its own file.
  PartedFile cut(const std::string& name, std::vector<size_t> offsets) const {
    PartedFile p{dir_.sub(name + ".zip"), {}};
    offsets.push_back(bytes_.size());
    size_t begin = 0;
    for (size_t end : offsets) {
      const std::string path = dir_.sub(name + "/" + std::to_string(p.parts.size()) + ".part");
      write_text(path, bytes_.substr(begin, end - begin));
      p.parts.push_back(FilePart{path, static_cast<int64_t>(end - begin)});
      begin = end;
    }
    return p;
  }

  TempDir dir_;
  std::string bytes_;
};

std::string entry_data(zip_t* z, zip_uint64_t index) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) return "<cannot open entry>";
  std::string out;
  char buf[333];  // odd, so reads end everywhere
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  zip_fclose(f);
  return n < 0 ? "<read failed>" : out;
}

// Every entry, read through a reader of its own.
void expect_entries(const PartedFile& package) {
  char err[512] = "";
  ZipArchive z = install_package_open(package, ErrorBuffer{err, sizeof err});
  ASSERT_TRUE(z) << err;
  ASSERT_EQ(static_cast<int64_t>(kEntries.size()), zip_get_num_entries(z.get(), 0));
  for (size_t i = 0; i < kEntries.size(); ++i) {
    EXPECT_EQ(kEntries[i].first, zip_get_name(z.get(), i, 0));
    EXPECT_TRUE(entry_data(z.get(), i) == kEntries[i].second) << kEntries[i].first;
  }
}

// The raw stream against the file's bytes: reads of odd lengths from positions on both
// sides of every cut, and past the end.
void expect_stream(const PartedFile& package, const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = chunked_zip_source_create(package, &error);
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(0, zip_source_open(src));
  std::vector<size_t> from = {0, bytes.size() - 1, bytes.size()};
  size_t at = 0;
  for (const FilePart& part : package.parts) {
    at += static_cast<size_t>(part.bytes);
    for (size_t back : {1, 3, 46}) from.push_back(at >= back ? at - back : 0);
  }
  std::string buf(97, '\0');
  for (size_t start : from) {
    ASSERT_EQ(0, zip_source_seek(src, static_cast<zip_int64_t>(start), SEEK_SET));
    const zip_int64_t got = zip_source_read(src, buf.data(), buf.size());
    const std::string want = bytes.substr(std::min(start, bytes.size()), buf.size());
    ASSERT_EQ(static_cast<zip_int64_t>(want.size()), got) << "from " << start;
    EXPECT_TRUE(buf.substr(0, want.size()) == want) << "from " << start;
    EXPECT_EQ(static_cast<zip_int64_t>(start + want.size()), zip_source_tell(src));
  }
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&error);
}

TEST_F(ChunkedZipSourceTest, APackageCutAnywhereReadsBackAsTheWholeFile) {
  const size_t second_local = find(std::string("PK\x03\x04", 4), 1);
  const size_t central = find(std::string("PK\x01\x02", 4));
  const size_t end_record = find(std::string("PK\x05\x06", 4));
  const size_t run = find(std::string(2 * kRunHalf, 'Q'));
  std::vector<size_t> every_byte;
  for (size_t i = 1; i < bytes_.size(); ++i) every_byte.push_back(i);

  struct Row {
    const char* name;
    PartedFile package;
  };
  std::vector<Row> rows;
  rows.push_back({"one part", cut("one", {})});
  rows.push_back({"cut inside headers, the central directory and its end record, with an empty part",
                  cut("headers", {7, second_local + 13, central + 5, central + 5, end_record + 3})});
  rows.push_back({"one-byte parts", cut("bytes", every_byte)});
  // The two halves of the run are the same bytes: one part file stands in both places.
  PartedFile repeated = cut("repeated", {run, run + kRunHalf, run + 2 * kRunHalf});
  ASSERT_EQ(read_text(repeated.parts[1].path), read_text(repeated.parts[2].path));
  std::filesystem::remove(repeated.parts[2].path);
  repeated.parts[2].path = repeated.parts[1].path;
  rows.push_back({"a part file used twice", repeated});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_entries(row.package);
    expect_stream(row.package, bytes_);
  }
}

// Extraction threads each open the same package: their readers share nothing.
TEST_F(ChunkedZipSourceTest, ReadersOverOnePackageReadSideBySide) {
  const PartedFile package = cut("shared", {100, 2000, 2500, 3100, 4000});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) expect_entries(package);
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST_F(ChunkedZipSourceTest, APartThatIsNotWholeFailsTheOpenWithThePlayersMessage) {
  struct Row {
    const char* name;
    std::function<void(PartedFile*)> damage;
    std::string message;
  };
  const Row rows[] = {
      {"missing part", [](PartedFile* p) { std::filesystem::remove(p->parts[1].path); },
       "无法打开安装包 pkg.zip (No such file)"},
      {"short part", [](PartedFile* p) { std::filesystem::resize_file(p->parts[1].path, 99); },
       "无法打开安装包 pkg.zip (Zip archive inconsistent)"},
      {"long part", [](PartedFile* p) { std::filesystem::resize_file(p->parts[0].path, 101); },
       "无法打开安装包 pkg.zip (Zip archive inconsistent)"},
      {"part that is a directory",
       [](PartedFile* p) {
         std::filesystem::remove(p->parts[2].path);
         std::filesystem::create_directory(p->parts[2].path);
       },
       "无法打开安装包 pkg.zip (No such file)"},
      {"no parts", [](PartedFile* p) { p->parts.clear(); }, "无法打开安装包 pkg.zip (Not a zip archive)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PartedFile package = cut(row.name, {100, 1000});
    package.path = dir_.sub("pkg.zip");
    row.damage(&package);
    char err[512] = "";
    EXPECT_FALSE(install_package_open(package, ErrorBuffer{err, sizeof err}));
    EXPECT_EQ(row.message, err);
  }
}

// A part cut short after the package was opened fails the read that meets it; it never
// passes for data.
TEST_F(ChunkedZipSourceTest, APartCutShortAfterTheOpenFailsTheRead) {
  PartedFile package = cut("later", {100, 1000});
  char err[512] = "";
  ZipArchive z = install_package_open(package, ErrorBuffer{err, sizeof err});
  ASSERT_TRUE(z) << err;
  std::filesystem::resize_file(package.parts[1].path, 500);
  EXPECT_EQ("<read failed>", entry_data(z.get(), 0));
}

}  // namespace
}  // namespace kex
