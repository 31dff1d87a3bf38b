/*
 * Table-driven tests of the launcher image checks and of command-line quoting. Each image row
 * builds a valid image, applies its damage, writes it to a temporary directory and compares the
 * check's answer with the expected one.
 */
#include "channel/launcher_image_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "channel/cmdline_quote.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

// Builds the smallest layout the PE check accepts: MZ, header offset 128 stored at byte 60, and
// the signature at 128, so the size must be at least 132.
std::string pe_image(size_t size) {
  std::string img(size, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  img[60] = static_cast<char>(0x80);  // PE header at 128
  img.replace(128, 4, std::string("PE\0\0", 4));
  return img;
}

// Only the low bytes of type and machine are set; the high bytes at 17 and 19 stay zero.
std::string elf_image(size_t size) {
  std::string img(size, '\0');
  img.replace(0, 4, "\x7f" "ELF");
  img[4] = 2;   // 64-bit
  img[5] = 1;   // little endian
  img[6] = 1;   // version
  img[16] = 3;  // position independent executable
  img[18] = 62; // x86-64
  return img;
}

TEST(LauncherImage, WindowsProgramChecks) {
  struct Row {
    const char* name;
    std::function<void(std::string&)> damage;
    size_t size;
    int64_t expected_delta;  // added to the real size to form the expected size
    bool ok;
  };
  // The sizes 4095/4096 and 25165824/25165825 sit on both sides of the bounds. Offsets 0xFFC and
  // 0xFFD in a 4096-byte file put the signature's last byte at 4095 or past the end.
  const Row rows[] = {
      {"good", [](std::string&) {}, 4096, 0, true},
      {"largest", [](std::string&) {}, 25165824, 0, true},
      {"one byte too small", [](std::string&) {}, 4095, 0, false},
      {"one byte too large", [](std::string&) {}, 25165825, 0, false},
      {"size differs from the entry", [](std::string&) {}, 8192, 1, false},
      {"no MZ", [](std::string& i) { i[1] = 'X'; }, 4096, 0, false},
      {"PE offset below 64", [](std::string& i) { i[60] = 63; }, 4096, 0, false},
      {"PE offset past the end", [](std::string& i) { i[60] = static_cast<char>(0xFD); i[61] = 0x0F; }, 4096, 0, false},
      {"PE offset at the last full signature", [](std::string& i) { i[60] = static_cast<char>(0xFC); i[61] = 0x0F; i.replace(0xFFC, 4, std::string("PE\0\0", 4)); }, 4096, 0, true},
      {"damaged signature", [](std::string& i) { i[129] = 'X'; }, 4096, 0, false},
  };
  test::TempDir t;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string img = pe_image(r.size);
    r.damage(img);
    test::write_text(t.sub("KexLauncher.exe"), img);
    EXPECT_EQ(launcher_pe_image_ok(t.sub("KexLauncher.exe").c_str(), static_cast<int64_t>(r.size) + r.expected_delta), r.ok);
  }
  // A file that was never written fails at the size step.
  EXPECT_FALSE(launcher_pe_image_ok(t.sub("missing").c_str(), 4096));
}

TEST(LauncherImage, LinuxProgramChecks) {
  struct Row {
    const char* name;
    std::function<void(std::string&)> damage;
    bool ok;
  };
  const Row rows[] = {
      {"position independent", [](std::string&) {}, true},
      {"plain executable", [](std::string& i) { i[16] = 2; }, true},
      {"relocatable object", [](std::string& i) { i[16] = 1; }, false},
      {"core file", [](std::string& i) { i[16] = 4; }, false},
      {"32-bit", [](std::string& i) { i[4] = 1; }, false},
      {"big endian", [](std::string& i) { i[5] = 2; }, false},
      {"other machine", [](std::string& i) { i[18] = static_cast<char>(183); }, false},
      {"not ELF", [](std::string& i) { i[1] = 'X'; }, false},
  };
  test::TempDir t;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string img = elf_image(8192);
    r.damage(img);
    test::write_text(t.sub("KexLauncher"), img);
    EXPECT_EQ(launcher_elf_image_ok(t.sub("KexLauncher").c_str(), 8192), r.ok);
  }
  // One byte under the minimum fails even with a valid header.
  test::write_text(t.sub("small"), elf_image(4095));
  EXPECT_FALSE(launcher_elf_image_ok(t.sub("small").c_str(), 4095));
}

TEST(CmdlineQuote, QuotesSoThatArgumentSplittingGivesTheTextBack) {
  const std::pair<const char*, const char*> rows[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\\b\"c", R"("a\b\"c")"},
      {"C:\\Games\\Kex\\", R"("C:\Games\Kex\\")"},
      {"two\\\\\"q", R"("two\\\\\"q")"},
      {"with space", R"("with space")"},
      {"\\\\server\\share", R"("\\server\share")"},
  };
  for (const auto& [arg, want] : rows) {
    std::string line;
    ASSERT_TRUE(cmdline_append_quoted(&line, arg)) << arg;
    EXPECT_EQ(line, want) << arg;
  }
}

TEST(CmdlineQuote, RefusesWhatDoesNotFit) {
  // 8191 usable bytes: an argument of n plain characters needs n + 2 of them.
  std::string line;
  // 8188 characters plus two quotes make 8190 bytes, the most that still leaves room for the
  // terminator.
  EXPECT_TRUE(cmdline_append_quoted(&line, std::string(8188, 'x').c_str()));
  EXPECT_EQ(line.size(), 8190u);
  line.clear();
  // At 8190 characters, the 8190th character already finds no room.
  EXPECT_FALSE(cmdline_append_quoted(&line, std::string(8190, 'x').c_str()));
  line = std::string(8000, 'y');
  // Text already on the line counts toward the limit: 8000 bytes leave too little room for 200
  // more plus the quotes.
  EXPECT_FALSE(cmdline_append_quoted(&line, std::string(200, 'z').c_str()));
}

}  // namespace
}  // namespace kex
