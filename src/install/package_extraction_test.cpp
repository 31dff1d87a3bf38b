#include "install/package_extraction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/error_buffer.h"
#include "install/full_install.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kex {
namespace {

// What the caller of an extraction sees: each folder asked for, each file reported.
struct Caller {
  const std::vector<PlannedEntry>* planned = nullptr;
  size_t refuse_folder_of = SIZE_MAX;  // the entry whose folder cannot be made
  std::vector<int> folders_asked;      // per entry
  size_t files_reported = 0;

  static bool make_folder(void* context, size_t i) {
    auto* self = static_cast<Caller*>(context);
    ++self->folders_asked[i];
    if (i == self->refuse_folder_of) return false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path((*self->planned)[i].staged).parent_path(), ec);
    return !ec;
  }
  static bool on_file(void* context) {
    ++static_cast<Caller*>(context)->files_reported;
    return true;
  }
};

std::string content(size_t i, size_t size) {
  std::string s(size, '\0');
  for (size_t k = 0; k < size; ++k) s[k] = static_cast<char>('a' + (i * 7 + k * 13) % 26);
  return s;
}

// Folders are made by the caller while the threads extract; entries of one large file
// are claimed first. Whatever the threads do, a folder that cannot be made fails its
// entry as one thread would: every entry before it staged and reported, nothing after
// it reported.
TEST(PackageExtraction, FoldersMadeMeanwhileFailAsOnOneThread) {
  test::TempDir dir;
  // 300 small files, each in a folder of its own, and two files larger than a run, each
  // a run of its own (runs end after 64 entries): one before the entry refused below, one
  // after it.
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < 300; ++i) {
    const size_t size = i == 64 ? 1500000 : i == 193 ? 2500000 : 200 + i % 50;
    files.emplace_back("Data/f" + std::to_string(i) + "/f" + std::to_string(i) + ".bin", content(i, size));
  }
  test::ZipBuilder zip;
  for (const auto& [name, data] : files) zip.file(name, data, test::kZipDefaultTime, true);
  const std::string zip_path = dir.sub("p.zip");
  zip.write(zip_path);
  const PartedFile package{zip_path, {FilePart{zip_path, static_cast<int64_t>(std::filesystem::file_size(zip_path))}}};

  struct Row {
    size_t refuse;  // SIZE_MAX: none
    int threads;
  };
  const Row rows[] = {{SIZE_MAX, 1}, {SIZE_MAX, 2}, {SIZE_MAX, 4}, {0, 4},   {120, 1}, {120, 2},
                      {120, 4},      {193, 4},      {64, 3},       {70, 3}, {299, 2}};
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("refused folder of entry " + std::to_string(row.refuse) + ", threads " + std::to_string(row.threads));
    install_set_extraction_threads(row.threads);
    const std::string out = dir.sub("out" + std::to_string(round++));
    char message[64] = {};
    ZipArchive archive = install_package_open(package, ErrorBuffer{message, sizeof message});
    ASSERT_TRUE(archive) << message;
    std::vector<PlannedEntry> planned;
    for (size_t i = 0; i < files.size(); ++i) {
      PlannedEntry e{i, {}, out + "/" + files[i].first};
      ASSERT_TRUE(install_package_entry(archive.get(), i, &e.facts));
      planned.push_back(std::move(e));
    }
    Caller caller;
    caller.planned = &planned;
    caller.refuse_folder_of = row.refuse;
    caller.folders_asked.assign(files.size(), 0);
    Staged result;
    {
      Extraction extraction(package, &archive, planned);
      result = extraction.run(Caller::make_folder, Caller::on_file, &caller);
    }
    const size_t good = row.refuse == SIZE_MAX ? files.size() : row.refuse;
    EXPECT_EQ(result, row.refuse == SIZE_MAX ? Staged::kDone : Staged::kFailed);
    EXPECT_EQ(caller.files_reported, good);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_LE(caller.folders_asked[i], 1) << files[i].first;
      if (i >= good) continue;
      EXPECT_EQ(caller.folders_asked[i], 1) << files[i].first;
      std::string got(files[i].second.size() + 1, '\0');
      FILE* f = std::fopen(planned[i].staged.c_str(), "rb");
      ASSERT_NE(f, nullptr) << files[i].first;
      got.resize(std::fread(got.data(), 1, got.size(), f));
      std::fclose(f);
      EXPECT_EQ(got, files[i].second) << files[i].first;
    }
  }
  install_set_extraction_threads(0);
}

}  // namespace
}  // namespace kex
