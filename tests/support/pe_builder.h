// Builds small Windows program images with a version resource, for tests at every level:
// the version parser, the client identity readers, the game-directory discovery and the
// end-to-end runs that need a "Client.exe" with a known version.
//
// A well-formed image has a DOS header, the PE headers (PE32+ by default, PE32 on request),
// a ".text" section and a ".rsrc" section whose resource tree holds an RT_VERSION
// resource. The version block carries the chosen file version and a different product
// version, so a test can tell which one a reader reports. Each PeDefect damages exactly
// one thing a reader must check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kex::test {

enum class PeFormat { kPe32Plus, kPe32 };

enum class PeDefect {
  kNone,
  kBadDosSignature,           // "MZ" damaged
  kBadPeSignature,            // "PE\0\0" damaged
  kUnknownOptionalMagic,      // optional header neither PE32 nor PE32+
  kTooFewDataDirectories,     // NumberOfRvaAndSizes stops before the resource directory
  kNoResourceDirectory,       // resource data directory is zero
  kResourceOutsideSections,   // resource directory RVA lies in no section
  kRawDataPastEnd,            // .rsrc claims raw data beyond the end of the file
  kTruncated,                 // file cut in the middle of the version block
  kNoVersionResource,         // the tree holds a manifest type instead of RT_VERSION
  kTypeOffsetHuge,            // RT_VERSION's subdirectory offset is 0x7FFFFFF8
  kDirectoryLoop,             // the name level points back at the root directory
  kDataOutsideSections,       // version data RVA lies in no section
  kDataSizeOverflow,          // version data size 0xFFFFFFF0 (RVA + size wraps 32 bits)
  kBlockLongerThanData,       // wLength exceeds the resource data size
  kBadVersionKey,             // key is not "VS_VERSION_INFO"
  kValueTooShort,             // wValueLength 51, one byte short of VS_FIXEDFILEINFO
  kValueOverrunsBlock,        // wValueLength reaches past the end of the block
  kBadFixedInfoSignature,     // signature is not 0xFEEF04BD
};

// Every defect, for tables that loop over all of them.
std::vector<PeDefect> all_pe_defects();
// Name of a defect for test messages ("kTruncated" -> "truncated").
std::string_view pe_defect_name(PeDefect defect);

struct PeImageOptions {
  PeFormat format = PeFormat::kPe32Plus;
  std::array<uint16_t, 4> file_version{1, 2, 3, 4};
  std::array<uint16_t, 4> product_version{9, 8, 7, 6};
  PeDefect defect = PeDefect::kNone;
  // Adds resources a reader must look past: a named type and RT_ICON before RT_VERSION,
  // RT_MANIFEST after it, and a second language of the version resource, listed after the
  // first, whose file version is 9.9.9.9.
  bool extra_resources = false;
  // Pads .rsrc to the usual 512-byte file alignment. Without padding the version block is
  // the last thing in the file, so its final byte is the file's final byte.
  bool pad_sections = true;
};

// The image bytes.
std::vector<uint8_t> build_pe_image(const PeImageOptions& opts);

// Writes the image to path, creating parent directories. Throws std::runtime_error on
// failure, like write_text.
void write_pe_image(const std::string& path, const PeImageOptions& opts);

}  // namespace kex::test
