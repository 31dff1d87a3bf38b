/*
 * Tests three readers: the one that finds the client program in a game directory and formats the
 * file version from its PE resources, the numeric comparison of version strings, and the reader of
 * the install result document. Each case writes its inputs into a fresh TempDir. PE images come
 * from the support builder, and some have their resource section moved to a far file offset or the
 * file grown with a sparse tail. Every case checks both the returned flag and the output text.
 * GuardedBuffer prefills each output, so a test can tell an untouched buffer from a truncated or
 * emptied one and can catch writes past the stated size.
 */
#include "install/client_identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/pe_builder.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using test::PeDefect;
using test::PeFormat;
using test::PeImageOptions;
using test::TempDir;

// The marker every GuardedBuffer starts with; a case expects it back when the call under test must
// not write at all.
constexpr char kUnchanged[] = "unchanged";

// A buffer of `size` usable bytes followed by guard bytes, prefilled so that a test can
// tell whether anything was written, and whether anything was written past `size`.
struct GuardedBuffer {
  explicit GuardedBuffer(size_t size) : usable(size), bytes(size + 8, '#') {
    // snprintf stores at most size-1 characters and a terminator, so a buffer of 7 holds "unchan";
    // that is why the size-7 truncation case expects that text.
    if (size > 0) std::snprintf(bytes.data(), size, "%s", kUnchanged);
  }
  char* data() { return bytes.data(); }
  // Bounded by usable, so the text stops at the stated size even when the call under test left no
  // terminator inside it.
  std::string text() const { return std::string(bytes.data(), strnlen(bytes.data(), usable)); }
  // The 8 bytes after usable must still be '#'; any other byte means the call wrote beyond the
  // size it was given.
  bool guard_intact() const {
    for (size_t i = usable; i < bytes.size(); ++i) {
      if (bytes[i] != '#') return false;
    }
    return true;
  }
  size_t usable;
  std::vector<char> bytes;
};

// The exact spelling the reader looks for; the letter-case test below covers other spellings.
std::string client_path(const TempDir& dir) { return dir.sub("Client.exe"); }

TEST(ClientFileVersionTest, FormatsTheFileVersionOfTheProgram) {
  struct Case {
    const char* name;
    PeFormat format;
    std::array<uint16_t, 4> file;
    bool extra_resources;
    const char* expected;
  };
  const Case cases[] = {
      {"pe32+", PeFormat::kPe32Plus, {2, 4, 2, 1017}, false, "2.4.2.1017"},
      {"pe32", PeFormat::kPe32, {1, 0, 0, 3}, false, "1.0.0.3"},
      {"other resources", PeFormat::kPe32Plus, {3, 1, 0, 0}, true, "3.1.0.0"},
      {"longest text", PeFormat::kPe32, {65535, 65535, 65535, 65535}, false,
       "65535.65535.65535.65535"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PeImageOptions opts;
    opts.format = c.format;
    opts.file_version = c.file;
    opts.product_version = {8, 8, 8, 8};
    opts.extra_resources = c.extra_resources;
    test::write_pe_image(client_path(dir), opts);
    char buf[32] = "";
    // The longest case, "65535.65535.65535.65535", is 23 characters plus a terminator and fits the
    // 32 bytes.
    ASSERT_TRUE(client_file_version(dir.path().c_str(), buf, sizeof buf)) << c.name;
    EXPECT_STREQ(buf, c.expected) << c.name;
  }
}

TEST(ClientFileVersionTest, BrokenProgramsFailAndLeaveTheBufferAlone) {
  // Each defect the builder knows is tried in both PE formats; every such image must fail and
  // leave the marker in place.
  for (PeFormat format : {PeFormat::kPe32Plus, PeFormat::kPe32}) {
    for (PeDefect defect : test::all_pe_defects()) {
      TempDir dir;
      PeImageOptions opts;
      opts.format = format;
      opts.defect = defect;
      test::write_pe_image(client_path(dir), opts);
      GuardedBuffer buf(32);
      EXPECT_FALSE(client_file_version(dir.path().c_str(), buf.data(), 32))
          << test::pe_defect_name(defect);
      EXPECT_EQ(buf.text(), kUnchanged) << test::pe_defect_name(defect);
    }
  }
}

TEST(ClientFileVersionTest, NoUsableProgramFileFails) {
  namespace stdfs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
  };
  // Each setup leaves Client.exe unusable in a different way. The last one makes it a symlink to a
  // valid image, which must still be refused.
  const Case cases[] = {
      {"missing", [](const TempDir&) {}},
      {"zero bytes", [](const TempDir& d) { test::write_text(client_path(d), ""); }},
      {"not a program", [](const TempDir& d) { test::write_text(client_path(d), "MZ"); }},
      {"a directory", [](const TempDir& d) { stdfs::create_directory(client_path(d)); }},
      {"a link to a good program",
       [](const TempDir& d) {
         test::write_pe_image(d.sub("real.exe"), PeImageOptions{});
         stdfs::create_symlink(d.sub("real.exe"), client_path(d));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.setup(dir);
    GuardedBuffer buf(32);
    EXPECT_FALSE(client_file_version(dir.path().c_str(), buf.data(), 32)) << c.name;
    EXPECT_EQ(buf.text(), kUnchanged) << c.name;
  }
}

// Writes opts' image with its resource section moved to file offset rsrc_at, and the file
// grown to at least min_size bytes. The gap is a hole, so a program of GiB costs no disk.
void write_relocated_pe_image(const std::string& path, const PeImageOptions& opts, uint32_t rsrc_at,
                              uint64_t min_size = 0) {
  // Offsets below follow the PE layout. The 32-bit value at 0x3C locates the "PE\0\0" signature,
  // and the COFF header follows it 4 bytes later. Inside the COFF header, the 16-bit value at +16
  // is the optional header's size.
  std::vector<uint8_t> image = test::build_pe_image(opts);
  auto u16 = [&](size_t off) { return static_cast<uint32_t>(image[off] | image[off + 1] << 8); };
  const size_t coff = u16(0x3C) + 4;
  // Section headers start after the 20-byte COFF header and the optional header, and each takes 40
  // bytes. Adding 40 therefore skips the first header, which assumes the builder emits the
  // resource section second.
  const size_t rsrc_header = coff + 20 + u16(coff + 16) + 40;  // the second section
  const size_t raw_ptr = rsrc_header + 20;
  // PointerToRawData is a little-endian 32-bit field, read here as two 16-bit halves.
  const size_t rsrc_raw = u16(raw_ptr) | u16(raw_ptr + 2) << 16;
  // The header is patched before anything is written, so the image on disk points the loader at
  // rsrc_at.
  for (int i = 0; i < 4; ++i) image[raw_ptr + i] = static_cast<uint8_t>(rsrc_at >> (8 * i));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Everything before the original raw offset goes out unchanged. Seeking to rsrc_at and writing
  // the rest leaves a gap that reads back as zeros.
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(rsrc_raw));
  out.seekp(rsrc_at);
  out.write(reinterpret_cast<const char*>(image.data() + rsrc_raw), static_cast<std::streamsize>(image.size() - rsrc_raw));
  out.close();
  ASSERT_TRUE(out.good()) << path;
  // resize_file only ever grows the file here. In the 300 MiB case the version stays near the
  // start while the file ends far beyond it.
  if (std::filesystem::file_size(path) < min_size) std::filesystem::resize_file(path, min_size);
}

// The program is read where the version lies, whatever its size: real clients grow past
// hundreds of MiB, and the resources usually come last.
TEST(ClientFileVersionTest, ReadsProgramsOfAnySize) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    uint32_t rsrc_at;
    uint64_t min_size;
  };
  // 4096 * kMiB + 1 is one byte past 4 GiB, so the file size no longer fits 32 bits even though
  // every offset still does.
  const Case cases[] = {
      {"version at the start, 300 MiB in all", 0x400, 300 * kMiB},
      {"version past 256 MiB", 0x10000400, 0},
      {"version past 2 GiB, 4 GiB in all", 0x80000200, 4096 * kMiB + 1},
      {"version near the end of 32-bit offsets", 0xFFFFF000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PeImageOptions opts;
    opts.file_version = {3, 14, 15, 926};
    opts.extra_resources = true;
    write_relocated_pe_image(client_path(dir), opts, c.rsrc_at, c.min_size);
    char buf[32] = "";
    // Each image has extra resources next to the version, so the reader must find the version
    // among other resources at any of these offsets.
    ASSERT_TRUE(client_file_version(dir.path().c_str(), buf, sizeof buf));
    EXPECT_STREQ(buf, "3.14.15.926");
  }
}

// The resource tree placed at every offset around a 4 KiB boundary, so that each field
// the reader needs comes, somewhere in the table, split across two of its reads.
TEST(ClientFileVersionTest, FieldsAcrossReadBoundaries) {
  PeImageOptions opts;
  opts.file_version = {5, 6, 7, 8};
  opts.extra_resources = true;
  opts.pad_sections = false;
  // This covers 73 offsets, from 64 bytes before the boundary to 8 after. Every field of a short
  // table therefore straddles it at one of them.
  for (uint32_t at = 0x2000 - 64; at <= 0x2000 + 8; ++at) {
    TempDir dir;
    write_relocated_pe_image(client_path(dir), opts, at);
    char buf[32] = "";
    ASSERT_TRUE(client_file_version(dir.path().c_str(), buf, sizeof buf)) << at;
    EXPECT_STREQ(buf, "5.6.7.8") << at;
  }
}

// Links are refused only inside the game directory: a directory reached through one (a
// linked home, a library on another disk) is read like its target.
TEST(ClientFileVersionTest, DirectoryReachedThroughALinkIsReadLikeItsTarget) {
  TempDir dir;
  PeImageOptions opts;
  opts.file_version = {4, 3, 2, 1};
  test::write_pe_image(dir.sub("real/Client.exe"), opts);
  // Here only the directory is a link; Client.exe inside it is a plain file. That is unlike the
  // refused case above, where the program itself is the link.
  std::filesystem::create_directory_symlink(dir.sub("real"), dir.sub("link"));
  char buf[32] = "";
  ASSERT_TRUE(client_file_version(dir.sub("link").c_str(), buf, sizeof buf));
  EXPECT_STREQ(buf, "4.3.2.1");
}

// Windows finds the program whatever the letter case of its stored name, and so does
// the launcher; the exact spelling wins over another one beside it.
TEST(ClientFileVersionTest, FindsTheProgramIgnoringLetterCase) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint16_t>> programs;  // file name, major version
    const char* expected_name;
    const char* expected_version;  // null: no client
  };
  const Case cases[] = {
      {"lower case", {{"client.exe", 2}}, "client.exe", "2.0.0.0"},
      {"upper case", {{"CLIENT.EXE", 3}}, "CLIENT.EXE", "3.0.0.0"},
      {"exact beside another", {{"client.exe", 2}, {"Client.exe", 5}}, "Client.exe", "5.0.0.0"},
      {"first in byte order", {{"client.EXE", 2}, {"CLIENT.exe", 3}}, "CLIENT.exe", "3.0.0.0"},
      {"similar names only", {{"Client.exe.bak", 1}, {"Client.ex", 1}}, "Client.exe", nullptr},
      {"nothing", {}, "Client.exe", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [file, major] : c.programs) {
      PeImageOptions opts;
      opts.file_version = {major, 0, 0, 0};
      test::write_pe_image(dir.sub(file), opts);
    }
    // When no file matches, client_exe_name still returns the exact spelling "Client.exe", as the
    // last two cases expect.
    EXPECT_EQ(client_exe_name(dir.path().c_str()), c.expected_name);
    GuardedBuffer buf(32);
    // Success is expected exactly when a version is listed. "Client.exe.bak" and "Client.ex" match
    // no spelling, so the read fails and the marker stays.
    EXPECT_EQ(client_file_version(dir.path().c_str(), buf.data(), 32), c.expected_version != nullptr);
    EXPECT_EQ(buf.text(), c.expected_version ? c.expected_version : kUnchanged);
  }
}

TEST(ClientFileVersionTest, BufferSizeLimitsAndTruncation) {
  TempDir dir;
  PeImageOptions opts;
  opts.file_version = {10, 20, 30, 40};
  test::write_pe_image(client_path(dir), opts);
  struct Case {
    size_t size;
    bool ok;
    const char* expected;
  };
  const Case cases[] = {
      {7, false, "unchan"},  // refused outright, not truncated
      {8, true, "10.20.3"},
      {11, true, "10.20.30.4"},
      {12, true, "10.20.30.40"},
      {32, true, "10.20.30.40"},
  };
  for (const Case& c : cases) {
    GuardedBuffer buf(c.size);
    EXPECT_EQ(client_file_version(dir.path().c_str(), buf.data(), c.size), c.ok) << c.size;
    EXPECT_EQ(buf.text(), c.expected) << c.size;
    // Truncated or not, nothing may land in the guard bytes after the stated size.
    EXPECT_TRUE(buf.guard_intact()) << c.size;
  }
}

TEST(VersionCompareTest, ReadsPartsLikeScanfAndComparesNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Each part is an unsigned 32-bit number, and a part too large saturates. For example,
  // "4294967296" reads as 4294967295 and equals the second string, while 1.10 beats 1.9 because 10
  // > 9.
  const Case cases[] = {
      {"1.10.0.0", "1.9.0.0", 1},  // numeric, not textual
      {"10", "9", 1},
      {"1.2.3.4", "1.2.3.5", -1},
      {"2.0", "2.0.0.0", 0},  // missing parts are 0
      {nullptr, "0.0.0.1", -1},
      {nullptr, nullptr, 0},
      {nullptr, "", 0},
      {"", "0.0.0.0", 0},
      {"abc", "0", 0},     // non-numeric reads as 0.0.0.0
      {"v2.1", "0.0", 0},  // stops at the first part that does not match
      {"1.2x.9", "1.2", 0},
      {"1..2", "1", 0},
      {"1 2", "1", 0},  // a part must be followed by a dot to continue
      {"1.2.", "1.2.0.0", 0},
      {"1.2.3.4.9", "1.2.3.4", 0},  // a fifth part is not read
      {"1.2.3.4 beta", "1.2.3.4", 0},
      {" 1. 2", "1.2", 0},  // white space before a number is skipped, as by %u
      {"+3", "3", 0},
      {"-1", "4294967295", 0},  // a sign wraps as %u does
      {"4294967295.0", "4294967294.9", 1},  // unsigned 32-bit, top of the range
      {"4294967296", "4294967295", 0},      // past 32 bits saturates
      {"18446744073709551616", "4294967295", 0},  // so does 2^64, which wraps 64 bits to 0
      {"99999999999999999999999999.5", "4294967295.5", 0},
      {"99999999999999999999999999.6", "4294967295.5", 1},  // digits after a huge part still read
  };
  for (const Case& c : cases) {
    const std::string row = std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)");
    EXPECT_EQ(version_compare(c.a, c.b), c.expected) << row;
    // Swapping the arguments must negate the result, so every row also checks the other direction.
    // Rows expecting 0 must be equal both ways.
    EXPECT_EQ(version_compare(c.b, c.a), -c.expected) << row << " reversed";
  }
}

// Pads a JSON document with trailing white space to exactly `size` bytes.
std::string padded(std::string json, size_t size) {
  // Growing the valid document with spaces gives exact file sizes around the reader's limit: 4096
  // bytes are read and 4097 are refused.
  json.resize(size, ' ');
  return json;
}

TEST(InstallResultReadTest, ReadsOnlyAWellFormedResult) {
  const std::string ok_doc = R"({"state":"installed","version":"1.2.3"})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    size_t version_size;
    size_t revision_size;
    bool ok;
    const char* version;
    const char* revision;
  };
  // A value needs its length plus a terminator. For example, 31 version bytes fit 32 and 32 do
  // not, and "1.2.3" needs 6 bytes. A revision that is missing, null or not a string reads as
  // empty rather than failing.
  const Case cases[] = {
      {"with revision", R"({"state":"installed","version":"1.2.3","revision":"r42"})", 32, 16,
       true, "1.2.3", "r42"},
      {"without revision", ok_doc, 32, 16, true, "1.2.3", ""},
      {"empty revision", R"({"state":"installed","version":"1.2.3","revision":""})", 32, 16, true,
       "1.2.3", ""},
      {"null revision", R"({"state":"installed","version":"1.2.3","revision":null})", 32, 16,
       true, "1.2.3", ""},
      {"numeric revision", R"({"state":"installed","version":"1.2.3","revision":7})", 32, 16,
       true, "1.2.3", ""},
      {"revision of 15 bytes",
       R"({"state":"installed","version":"1.2.3","revision":"abcdefghijklmno"})", 32, 16, true,
       "1.2.3", "abcdefghijklmno"},
      {"revision of 16 bytes",
       R"({"state":"installed","version":"1.2.3","revision":"abcdefghijklmnop"})", 32, 16, false,
       "", ""},
      {"version of 31 bytes",
       R"({"state":"installed","version":"1234567890123456789012345678901"})", 32, 16, true,
       "1234567890123456789012345678901", ""},
      {"version of 32 bytes",
       R"({"state":"installed","version":"12345678901234567890123456789012"})", 32, 16, false,
       "", ""},
      {"version exactly fills a small buffer", ok_doc, 5, 16, false, "", ""},
      {"version fits a small buffer", ok_doc, 6, 16, true, "1.2.3", ""},
      {"state in other case", R"({"state":"Installed","version":"1.2.3"})", 32, 16, false, "",
       ""},
      {"other state", R"({"state":"installing","version":"1.2.3"})", 32, 16, false, "", ""},
      {"no state", R"({"version":"1.2.3"})", 32, 16, false, "", ""},
      {"state not a string", R"({"state":1,"version":"1.2.3"})", 32, 16, false, "", ""},
      {"no version", R"({"state":"installed","revision":"r1"})", 32, 16, false, "", ""},
      {"empty version", R"({"state":"installed","version":""})", 32, 16, false, "", ""},
      {"version not a string", R"({"state":"installed","version":123})", 32, 16, false, "", ""},
      {"member names are case-sensitive", R"({"State":"installed","Version":"1.2.3"})", 32, 16,
       false, "", ""},
      {"not JSON", "state=installed version=1.2.3", 32, 16, false, "", ""},
      {"an array", R"([{"state":"installed","version":"1.2.3"}])", 32, 16, false, "", ""},
      {"empty file", "", 32, 16, false, "", ""},
      {"4096 bytes", padded(ok_doc, 4096), 32, 16, true, "1.2.3", ""},
      {"4097 bytes", padded(ok_doc, 4097), 32, 16, false, "", ""},
      {"missing", std::nullopt, 32, 16, false, "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The nullopt case writes no file at all, which is distinct from the empty-file case.
    if (c.content) test::write_text(dir.sub(kInstallResultFileName), *c.content);
    GuardedBuffer version(c.version_size);
    GuardedBuffer revision(c.revision_size);
    // On every failure in this table both outputs are expected empty, not "unchanged". Once the
    // arguments pass, a failed read clears the buffers.
    EXPECT_EQ(install_result_read(dir.path().c_str(), version.data(), c.version_size,
                                  revision.data(), c.revision_size),
              c.ok)
        << c.name;
    EXPECT_EQ(version.text(), c.version) << c.name;
    EXPECT_EQ(revision.text(), c.revision) << c.name;
    EXPECT_TRUE(version.guard_intact() && revision.guard_intact()) << c.name;
  }
}

// A directory in the result file's place is a read failure, not an argument refusal, so both
// buffers are emptied.
TEST(InstallResultReadTest, ResultThatIsADirectoryEmptiesTheBuffers) {
  TempDir dir;
  std::filesystem::create_directory(dir.sub(kInstallResultFileName));
  // Both buffers start as "old" so the test can see that the failure cleared them.
  char version[32] = "old", revision[16] = "old";
  EXPECT_FALSE(install_result_read(dir.path().c_str(), version, sizeof version, revision,
                                   sizeof revision));
  EXPECT_STREQ(version, "");
  EXPECT_STREQ(revision, "");
}

// These are refused before anything is read, so the caller's buffers keep their text.
TEST(InstallResultReadTest, UnusableArgumentsLeaveTheBuffersUntouched) {
  TempDir dir;
  test::write_text(dir.sub(kInstallResultFileName),
                   R"({"state":"installed","version":"1.2.3","revision":"r1"})");
  const std::string root = dir.path();
  // The name no longer fits a path buffer under this root.
  const std::string long_root = root + "/" + std::string(2030 - root.size(), 'd');
  struct Case {
    const char* name;
    const char* root;
    bool null_version;
    bool null_revision;
    size_t version_size;
    size_t revision_size;
  };
  const Case cases[] = {
      {"version buffer of 1 byte", root.c_str(), false, false, 1, 16},
      {"revision buffer of 1 byte", root.c_str(), false, false, 32, 1},
      {"version buffer of 0 bytes", root.c_str(), false, false, 0, 16},
      {"no version buffer", root.c_str(), true, false, 32, 16},
      {"no revision buffer", root.c_str(), false, true, 32, 16},
      {"no root", nullptr, false, false, 32, 16},
      {"name does not join under the root", long_root.c_str(), false, false, 32, 16},
  };
  for (const Case& c : cases) {
    GuardedBuffer version(32);
    GuardedBuffer revision(16);
    // Each row breaks exactly one argument, and each must be refused with both buffers still
    // holding the marker.
    EXPECT_FALSE(install_result_read(c.root, c.null_version ? nullptr : version.data(),
                                     c.version_size, c.null_revision ? nullptr : revision.data(),
                                     c.revision_size))
        << c.name;
    EXPECT_EQ(version.text(), kUnchanged) << c.name;
    EXPECT_EQ(revision.text(), kUnchanged) << c.name;
  }
}

}  // namespace
}  // namespace kex
