#include "install/pe_version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/pe_builder.h"

namespace kex {
namespace {

using test::PeDefect;
using test::PeFormat;
using test::PeImageOptions;
using Version = std::array<uint16_t, 4>;

// Parses the first n bytes from an allocation of exactly n bytes, so that a read past the
// end is a heap overflow the address sanitizer reports.
bool parse_prefix(const std::vector<uint8_t>& image, size_t n, Version* out) {
  const std::vector<uint8_t> exact(image.begin(), image.begin() + static_cast<ptrdiff_t>(n));
  return pe_read_fixed_file_version(exact.data(), exact.size(), out->data());
}

bool parse(const std::vector<uint8_t>& image, Version* out) {
  return parse_prefix(image, image.size(), out);
}

std::string format_name(PeFormat f) { return f == PeFormat::kPe32 ? "PE32" : "PE32+"; }

TEST(PeVersionTest, ReadsTheFileVersionNotTheProductVersion) {
  struct Case {
    const char* name;
    PeFormat format;
    Version file;
    Version product;
    bool extra_resources;
    bool pad_sections;
  };
  const Case cases[] = {
      {"pe32+", PeFormat::kPe32Plus, {1, 2, 3, 4}, {9, 8, 7, 6}, false, true},
      {"pe32", PeFormat::kPe32, {1, 2, 3, 4}, {9, 8, 7, 6}, false, true},
      {"zero", PeFormat::kPe32Plus, {0, 0, 0, 0}, {1, 1, 1, 1}, false, true},
      {"all parts at 65535", PeFormat::kPe32, {65535, 65535, 65535, 65535}, {0, 0, 0, 1}, false,
       true},
      // Other types before RT_VERSION (one of them named), one after, and a second
      // language whose version is 9.9.9.9: the first language of RT_VERSION counts.
      {"other resources pe32+", PeFormat::kPe32Plus, {2, 4, 2, 17}, {2, 4, 2, 0}, true, true},
      {"other resources pe32", PeFormat::kPe32, {2, 4, 2, 17}, {2, 4, 2, 0}, true, false},
      // The version block ends on the last byte of the file.
      {"unpadded", PeFormat::kPe32Plus, {7, 0, 1, 300}, {7, 0, 0, 0}, false, false},
  };
  for (const Case& c : cases) {
    PeImageOptions opts;
    opts.format = c.format;
    opts.file_version = c.file;
    opts.product_version = c.product;
    opts.extra_resources = c.extra_resources;
    opts.pad_sections = c.pad_sections;
    Version got{};
    ASSERT_TRUE(parse(test::build_pe_image(opts), &got)) << c.name;
    EXPECT_EQ(got, c.file) << c.name;
  }
}

TEST(PeVersionTest, RefusesEveryDefectAndLeavesTheOutputAlone) {
  for (PeFormat format : {PeFormat::kPe32Plus, PeFormat::kPe32}) {
    for (PeDefect defect : test::all_pe_defects()) {
      PeImageOptions opts;
      opts.format = format;
      opts.defect = defect;
      const Version sentinel{0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
      Version got = sentinel;
      EXPECT_FALSE(parse(test::build_pe_image(opts), &got))
          << format_name(format) << " " << test::pe_defect_name(defect);
      EXPECT_EQ(got, sentinel) << format_name(format) << " " << test::pe_defect_name(defect);
    }
  }
}

// Without padding every byte of the image is needed, so every cut must be noticed, and
// the full image must still be accepted (an off-by-one in a bounds check fails one way
// or the other).
TEST(PeVersionTest, RefusesEveryProperPrefix) {
  for (PeFormat format : {PeFormat::kPe32Plus, PeFormat::kPe32}) {
    PeImageOptions opts;
    opts.format = format;
    opts.pad_sections = false;
    const std::vector<uint8_t> image = test::build_pe_image(opts);
    Version got{};
    ASSERT_TRUE(parse(image, &got)) << format_name(format);
    for (size_t n = 0; n < image.size(); ++n) {
      ASSERT_FALSE(parse_prefix(image, n, &got)) << format_name(format) << " prefix of " << n;
    }
  }
}

// The file version of every fixed block in image: the 0xFEEF04BD signature, then
// dwStrucVersion, then the file version. Whatever the reader reports must be one of these;
// a reader that skips a check or reads the wrong field returns something else.
std::vector<Version> fixed_block_versions(const std::vector<uint8_t>& image) {
  auto u32 = [&](size_t off) {
    return static_cast<uint32_t>(image[off]) | (static_cast<uint32_t>(image[off + 1]) << 8) |
           (static_cast<uint32_t>(image[off + 2]) << 16) | (static_cast<uint32_t>(image[off + 3]) << 24);
  };
  std::vector<Version> found;
  for (size_t off = 0; off + 16 <= image.size(); ++off) {
    if (u32(off) != 0xFEEF04BDu) continue;
    const uint32_t ms = u32(off + 8), ls = u32(off + 12);
    found.push_back({static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms & 0xFFFF),
                     static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls & 0xFFFF)});
  }
  return found;
}

// Damage to any single byte, headers and resource tree included, must not make the parser
// read outside the buffer (the sanitizer build turns a stray read into a failure), and
// must leave it with one of two answers: a refusal that leaves the output alone, or the
// file version of a fixed block that really is in the damaged image. With the extra
// resources a damaged tree may lead to the second language's block (9.9.9.9); it may
// never lead to the product version, to a block without its signature, or to bytes that
// are no version at all.
TEST(PeVersionTest, SurvivesAnySingleByteDamage) {
  PeImageOptions opts;
  opts.extra_resources = true;
  opts.pad_sections = false;
  for (PeFormat format : {PeFormat::kPe32Plus, PeFormat::kPe32}) {
    opts.format = format;
    const std::vector<uint8_t> image = test::build_pe_image(opts);
    int accepted = 0;
    for (size_t i = 0; i < image.size(); ++i) {
      for (uint8_t value : {0x00, 0x7F, 0x80, 0xFF}) {
        std::vector<uint8_t> damaged = image;
        damaged[i] = value;
        const Version sentinel{0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
        Version got = sentinel;
        if (!parse(damaged, &got)) {
          ASSERT_EQ(got, sentinel) << format_name(format) << " byte " << i << " = " << int{value};
          continue;
        }
        ++accepted;
        ASSERT_THAT(fixed_block_versions(damaged), ::testing::Contains(got))
            << format_name(format) << " byte " << i << " = " << int{value};
      }
    }
    // Many bytes (the DOS stub, the strings, the product version, the other resources)
    // do not matter to the reader; if nothing was accepted, the loop proved nothing.
    EXPECT_GT(accepted, 0) << format_name(format);
  }
}

}  // namespace
}  // namespace kex
