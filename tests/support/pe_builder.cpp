/*
 * Builds small Windows PE images in memory, either 32-bit or 64-bit, whose resource section holds
 * a version resource, optionally broken in one chosen PeDefect way, and writes them to disk.
 * build_tree lists the resource types and calls version_block for the version data. serialize lays
 * the tree out and records where the RT_VERSION entries and the primary block landed, so that
 * build_tree can corrupt exactly those bytes afterwards. build_pe_image then writes the DOS, COFF
 * and optional headers and a two-section table, and copies the tree to file offset 0x400.
 * write_pe_image builds an image and stores it at a path.
 */
#include "support/pe_builder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "fs/fs.h"

namespace kex::test {
namespace {

// Fixed layout of the images: headers in the first 0x200 bytes, ".text" at file offset
// 0x200 (RVA 0x1000), ".rsrc" at file offset 0x400 (RVA 0x2000).
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kHeadersSize = 0x200;
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kTextRaw = 0x200;
constexpr uint32_t kTextRawSize = 0x200;
constexpr uint32_t kRsrcRva = 0x2000;
constexpr uint32_t kRsrcRaw = 0x400;
constexpr uint32_t kPeOffset = 0x40;  // right after the DOS header, no stub
constexpr uint32_t kNowhereRva = 0x9000;  // beyond every section

constexpr uint16_t kRtIcon = 3;
constexpr uint16_t kRtVersion = 16;
constexpr uint16_t kRtManifest = 24;

// Rounds v up to a multiple of a: align_up(0x1C5, 0x200) is 0x200 and align_up(0x400, 0x200) stays
// 0x400. a must be nonzero.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Little-endian store that first grows the buffer to fit, so writing past the end extends it with
// zeros; put32 and put64 are built from it.
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v));
  put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}

void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  put32(b, off, static_cast<uint32_t>(v));
  put32(b, off + 4, static_cast<uint32_t>(v >> 32));
}

void append16(std::vector<uint8_t>& b, uint16_t v) { put16(b, b.size(), v); }
void append32(std::vector<uint8_t>& b, uint32_t v) { put32(b, b.size(), v); }

// Writes the key as UTF-16LE by widening each byte, so only ASCII keys come out right, then a
// 16-bit terminator and padding to a 4-byte boundary. The padding is measured from the start of b,
// which is correct because every block here starts at offset 0. Example: "VS_VERSION_INFO" takes 6
// header bytes plus 32 key bytes, giving 38, which is padded to 40.
void append_key(std::vector<uint8_t>& b, std::string_view key) {
  for (char c : key) append16(b, static_cast<uint8_t>(c));
  append16(b, 0);
  while (b.size() % 4) b.push_back(0);
}

// Packs a four-part version into the two 32-bit halves used by the fixed info: {1,2,3,4} gives
// 0x00010002 and 0x00030004.
uint32_t version_ms(const std::array<uint16_t, 4>& v) { return uint32_t{v[0]} << 16 | v[1]; }
uint32_t version_ls(const std::array<uint16_t, 4>& v) { return uint32_t{v[2]} << 16 | v[3]; }

// VS_VERSIONINFO with its VS_FIXEDFILEINFO and a VarFileInfo\Translation child, so the
// block is longer than its value as in real programs.
std::vector<uint8_t> version_block(const std::array<uint16_t, 4>& file,
                                   const std::array<uint16_t, 4>& product, PeDefect defect) {
  std::vector<uint8_t> b;
  append16(b, 0);  // wLength, set below
  // 52 is the 13 DWORDs appended below, so that wValueLength matches the value exactly. The
  // defects make it 1 byte short, or 0x200, which is larger than the whole 160-byte block.
  uint16_t value_length = 52;
  if (defect == PeDefect::kValueTooShort) value_length = 51;
  if (defect == PeDefect::kValueOverrunsBlock) value_length = 0x200;
  append16(b, value_length);
  append16(b, 0);  // binary value
  append_key(b, defect == PeDefect::kBadVersionKey ? "VS_VERSION_INFX" : "VS_VERSION_INFO");
  append32(b, defect == PeDefect::kBadFixedInfoSignature ? 0xFEEF04BEu : 0xFEEF04BDu);
  append32(b, 0x00010000);  // dwStrucVersion
  append32(b, version_ms(file));
  append32(b, version_ls(file));
  append32(b, version_ms(product));
  append32(b, version_ls(product));
  append32(b, 0x3F);     // dwFileFlagsMask
  append32(b, 0);        // dwFileFlags
  append32(b, 0x40004);  // dwFileOS: NT, Windows32
  append32(b, 1);        // dwFileType: application
  append32(b, 0);        // dwFileSubtype
  append32(b, 0);        // dwFileDateMS
  append32(b, 0);        // dwFileDateLS

  // Both children are written with zero lengths and patched once their ends are known. With the
  // offsets here, VarFileInfo starts at 92 and Translation at 124, and the block ends at 160, so
  // the two lengths become 68 and 36.
  const size_t var_info = b.size();
  append16(b, 0);
  append16(b, 0);
  append16(b, 1);  // text
  append_key(b, "VarFileInfo");
  const size_t var = b.size();
  append16(b, 0);
  // The value is 4 bytes: one language word and one code-page word, 0x0409 and 1200.
  append16(b, 4);
  append16(b, 0);
  append_key(b, "Translation");
  append16(b, 0x0409);
  append16(b, 1200);
  put16(b, var, static_cast<uint16_t>(b.size() - var));
  put16(b, var_info, static_cast<uint16_t>(b.size() - var_info));

  // wLength is normally 160, the exact size. kBlockLongerThanData claims 164, which reaches past
  // the bytes that follow in the tree.
  const size_t length = b.size() + (defect == PeDefect::kBlockLongerThanData ? 4 : 0);
  put16(b, 0, static_cast<uint16_t>(length));
  return b;
}

// Offsets in the tree for these structs are left at 0 here and filled in by serialize; the structs
// are then read back while writing the bytes.
struct Leaf {
  uint16_t lang;
  std::vector<uint8_t> data;
  bool primary = false;  // the version resource a reader must find
  uint32_t entry_off = 0;
  uint32_t data_off = 0;
};
struct Name {
  uint16_t id;
  std::vector<Leaf> langs;
  uint32_t dir_off = 0;
};
struct Type {
  std::string name;  // named type when not empty (ASCII)
  uint16_t id = 0;
  std::vector<Name> names;
  uint32_t dir_off = 0;
  uint32_t string_off = 0;
};

struct Tree {
  std::vector<uint8_t> bytes;
  uint32_t version_type_entry = 0;  // offset of RT_VERSION's entry in the root
  uint32_t version_name_entry = 0;  // offset of the first entry of its name directory
  uint32_t version_data_entry = 0;  // offset of the primary data entry
  uint32_t version_data = 0;        // offset of the primary version block
};

// Writes the 16-byte directory header. Its 8-byte entries follow at off + 16, and the named count
// must come before the id count, because readers expect named entries first.
void put_dir_header(std::vector<uint8_t>& b, uint32_t off, uint16_t named, uint16_t ids) {
  put32(b, off, 0);        // Characteristics
  put32(b, off + 4, 0);    // TimeDateStamp
  put16(b, off + 8, 4);    // MajorVersion
  put16(b, off + 10, 0);   // MinorVersion
  put16(b, off + 12, named);
  put16(b, off + 14, ids);
}

// Lays out the resource tree the way resource compilers do: all directories, then the
// data entries, then the name strings, then the data. Types must be given in directory
// order (named ones first, then ascending ids).
Tree serialize(std::vector<Type>& types, bool primary_last) {
  // First pass: directories are placed in breadth order, so the root comes first, then one
  // directory per type, then one per name. With only the version type, the root takes 16 + 8 = 24
  // bytes, the type directory sits at 24 and the name directory at 48.
  uint32_t off = 16 + 8 * static_cast<uint32_t>(types.size());
  for (Type& t : types) {
    t.dir_off = off;
    off += 16 + 8 * static_cast<uint32_t>(t.names.size());
  }
  for (Type& t : types) {
    for (Name& n : t.names) {
      n.dir_off = off;
      off += 16 + 8 * static_cast<uint32_t>(n.langs.size());
    }
  }
  // Each 16-byte data entry follows the directories; in that single-type example the one entry
  // sits at 72.
  std::vector<Leaf*> leaves;
  for (Type& t : types) {
    for (Name& n : t.names) {
      for (Leaf& l : n.langs) {
        l.entry_off = off;
        off += 16;
        leaves.push_back(&l);
      }
    }
  }
  // A name string is a 16-bit length followed by UTF-16 characters with no terminator, so
  // "KEXDATA" takes 2 + 14 bytes.
  for (Type& t : types) {
    if (t.name.empty()) continue;
    t.string_off = off;
    off += 2 + 2 * static_cast<uint32_t>(t.name.size());
  }
  // Data in directory order, unless the version block must end the tree.
  std::vector<Leaf*> order;
  // Only the placement of the data changes; the directories and data entries stay in directory
  // order, so the primary block can end the tree without moving its entries.
  for (Leaf* l : leaves) {
    if (!(primary_last && l->primary)) order.push_back(l);
  }
  for (Leaf* l : leaves) {
    if (primary_last && l->primary) order.push_back(l);
  }
  // Each data block starts on a 4-byte boundary. In the single-type example the version data
  // starts at 88 and the tree is 88 + 160 = 248 bytes.
  for (Leaf* l : order) {
    off = align_up(off, 4);
    l->data_off = off;
    off += static_cast<uint32_t>(l->data.size());
  }

  Tree tree;
  std::vector<uint8_t>& b = tree.bytes;
  b.assign(off, 0);
  uint16_t named = 0;
  for (const Type& t : types) named += t.name.empty() ? 0 : 1;
  put_dir_header(b, 0, named, static_cast<uint16_t>(types.size() - named));
  for (size_t i = 0; i < types.size(); ++i) {
    const Type& t = types[i];
    const uint32_t e = 16 + 8 * static_cast<uint32_t>(i);
    // The high bit marks an offset instead of an id: a name-string offset in the name field, and a
    // subdirectory offset in the second field. Lang entries below lack the high bit, so they point
    // to data entries.
    put32(b, e, t.name.empty() ? t.id : (0x80000000u | t.string_off));
    put32(b, e + 4, 0x80000000u | t.dir_off);
    // These offsets are recorded only for the unnamed RT_VERSION type, so build_tree can patch
    // them. When no version type exists they stay 0, but no patching defect is combined with
    // kNoVersionResource.
    if (t.id == kRtVersion && t.name.empty()) tree.version_type_entry = e;

    put_dir_header(b, t.dir_off, 0, static_cast<uint16_t>(t.names.size()));
    for (size_t j = 0; j < t.names.size(); ++j) {
      const Name& n = t.names[j];
      const uint32_t ne = t.dir_off + 16 + 8 * static_cast<uint32_t>(j);
      put32(b, ne, n.id);
      put32(b, ne + 4, 0x80000000u | n.dir_off);
      if (t.id == kRtVersion && j == 0) tree.version_name_entry = ne;

      put_dir_header(b, n.dir_off, 0, static_cast<uint16_t>(n.langs.size()));
      for (size_t k = 0; k < n.langs.size(); ++k) {
        const Leaf& l = n.langs[k];
        const uint32_t le = n.dir_off + 16 + 8 * static_cast<uint32_t>(k);
        put32(b, le, l.lang);
        put32(b, le + 4, l.entry_off);
        // A data entry holds an RVA, not a tree offset. Adding kRsrcRva assumes the tree is copied
        // to the very start of .rsrc, which build_pe_image does.
        put32(b, l.entry_off, kRsrcRva + l.data_off);
        put32(b, l.entry_off + 4, static_cast<uint32_t>(l.data.size()));
        put32(b, l.entry_off + 8, 0);  // CodePage
        std::copy(l.data.begin(), l.data.end(), b.begin() + l.data_off);
        if (l.primary) {
          tree.version_data_entry = l.entry_off;
          tree.version_data = l.data_off;
        }
      }
    }
    if (!t.name.empty()) {
      put16(b, t.string_off, static_cast<uint16_t>(t.name.size()));
      for (size_t c = 0; c < t.name.size(); ++c) {
        put16(b, t.string_off + 2 + 2 * c, static_cast<uint8_t>(t.name[c]));
      }
    }
  }
  return tree;
}

// Copies the characters without a terminator.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Tree build_tree(const PeImageOptions& opts) {
  const bool no_version = opts.defect == PeDefect::kNoVersionResource;
  std::vector<Type> types;
  if (opts.extra_resources) {
    // Types are pushed in the order serialize requires: the named type first, then ids 3, 16 and
    // 24 in ascending order.
    types.push_back({"KEXDATA", 0, {{1, {{0, bytes_of("kex data")}}}}});
    types.push_back({"", kRtIcon, {{1, {{0x0409, std::vector<uint8_t>(40, 0x11)}}}}});
  }
  // Without a version resource the same block is filed under RT_MANIFEST, so the bytes are still
  // present but no RT_VERSION type exists. That is also why the extra manifest below is skipped,
  // since it would add a second type 24.
  Type version{"", no_version ? kRtManifest : kRtVersion, {{1, {}}}};
  Leaf first{0x0409, version_block(opts.file_version, opts.product_version, opts.defect)};
  first.primary = true;
  version.names[0].langs.push_back(std::move(first));
  if (opts.extra_resources) {
    version.names[0].langs.push_back(
        {0x0804, version_block({9, 9, 9, 9}, {9, 9, 9, 9}, PeDefect::kNone)});
  }
  types.push_back(std::move(version));
  if (opts.extra_resources && !no_version) {
    types.push_back({"", kRtManifest, {{1, {{0x0409, bytes_of("<assembly/>")}}}}});
  }

  // An unpadded image is meant to end with the version block.
  Tree tree = serialize(types, !opts.pad_sections);
  std::vector<uint8_t>& b = tree.bytes;
  switch (opts.defect) {
    case PeDefect::kTypeOffsetHuge:
      // Points the type's subdirectory near 2 GiB, far beyond any tree.
      put32(b, tree.version_type_entry + 4, 0x80000000u | 0x7FFFFFF8u);
      break;
    case PeDefect::kDirectoryLoop:
      // The name entry's subdirectory offset becomes 0, which is the root, so following the tree
      // cycles back to the top.
      put32(b, tree.version_name_entry + 4, 0x80000000u);  // back to the root
      break;
    case PeDefect::kDataOutsideSections:
      // The data RVA falls in no section.
      put32(b, tree.version_data_entry, kNowhereRva);
      break;
    case PeDefect::kDataSizeOverflow:
      // With this size, RVA plus size exceeds 32 bits, because the data RVA is at least 0x2000.
      put32(b, tree.version_data_entry + 4, 0xFFFFFFF0u);
      break;
    default:
      break;
  }
  return tree;
}

}  // namespace

// Returns the 18 defect values named in pe_defect_name, leaving out kNone.
std::vector<PeDefect> all_pe_defects() {
  return {PeDefect::kBadDosSignature,       PeDefect::kBadPeSignature,
          PeDefect::kUnknownOptionalMagic,  PeDefect::kTooFewDataDirectories,
          PeDefect::kNoResourceDirectory,   PeDefect::kResourceOutsideSections,
          PeDefect::kRawDataPastEnd,        PeDefect::kTruncated,
          PeDefect::kNoVersionResource,     PeDefect::kTypeOffsetHuge,
          PeDefect::kDirectoryLoop,         PeDefect::kDataOutsideSections,
          PeDefect::kDataSizeOverflow,      PeDefect::kBlockLongerThanData,
          PeDefect::kBadVersionKey,         PeDefect::kValueTooShort,
          PeDefect::kValueOverrunsBlock,    PeDefect::kBadFixedInfoSignature};
}

std::string_view pe_defect_name(PeDefect defect) {
  switch (defect) {
    case PeDefect::kNone: return "none";
    case PeDefect::kBadDosSignature: return "bad_dos_signature";
    case PeDefect::kBadPeSignature: return "bad_pe_signature";
    case PeDefect::kUnknownOptionalMagic: return "unknown_optional_magic";
    case PeDefect::kTooFewDataDirectories: return "too_few_data_directories";
    case PeDefect::kNoResourceDirectory: return "no_resource_directory";
    case PeDefect::kResourceOutsideSections: return "resource_outside_sections";
    case PeDefect::kRawDataPastEnd: return "raw_data_past_end";
    case PeDefect::kTruncated: return "truncated";
    case PeDefect::kNoVersionResource: return "no_version_resource";
    case PeDefect::kTypeOffsetHuge: return "type_offset_huge";
    case PeDefect::kDirectoryLoop: return "directory_loop";
    case PeDefect::kDataOutsideSections: return "data_outside_sections";
    case PeDefect::kDataSizeOverflow: return "data_size_overflow";
    case PeDefect::kBlockLongerThanData: return "block_longer_than_data";
    case PeDefect::kBadVersionKey: return "bad_version_key";
    case PeDefect::kValueTooShort: return "value_too_short";
    case PeDefect::kValueOverrunsBlock: return "value_overruns_block";
    case PeDefect::kBadFixedInfoSignature: return "bad_fixed_info_signature";
  }
  // Reached only for values outside the listed enumerators, such as an integer cast to PeDefect.
  return "unknown";
}

std::vector<uint8_t> build_pe_image(const PeImageOptions& opts) {
  const bool pe32 = opts.format == PeFormat::kPe32;
  const PeDefect defect = opts.defect;
  const Tree tree = build_tree(opts);
  const uint32_t tree_size = static_cast<uint32_t>(tree.bytes.size());
  // Padded images round .rsrc up to 0x200 bytes. Unpadded images end exactly at the tree's last
  // byte: a 248-byte tree gives a 1272-byte file unpadded and 1536 bytes padded.
  const uint32_t rsrc_raw_size =
      opts.pad_sections ? align_up(tree_size, kFileAlignment) : tree_size;

  std::vector<uint8_t> f(kRsrcRaw + rsrc_raw_size, 0);

  // DOS header.
  f[0] = 'M';
  f[1] = defect == PeDefect::kBadDosSignature ? 'X' : 'Z';
  // e_lfanew, the field that tells readers where the PE signature is.
  put32(f, 0x3C, kPeOffset);

  // "PE\0\0" and the COFF header.
  f[kPeOffset] = 'P';
  f[kPeOffset + 1] = 'E';
  // The signature's last two bytes are zero from the vector's initialisation; the defect sets the
  // fourth one to 1.
  f[kPeOffset + 3] = defect == PeDefect::kBadPeSignature ? 1 : 0;
  const uint32_t coff = kPeOffset + 4;
  // The 224 and 240 bytes are the fixed fields, 96 and 112 bytes, plus 16 data directories of 8
  // bytes. PE32+ is 16 bytes longer because four of its fields widen to 8 bytes.
  const uint16_t optional_size = pe32 ? 224 : 240;
  put16(f, coff, pe32 ? 0x14C : 0x8664);  // Machine
  put16(f, coff + 2, 2);                   // NumberOfSections
  put16(f, coff + 16, optional_size);
  put16(f, coff + 18, pe32 ? 0x0102 : 0x0022);  // executable; 32-bit or large-address aware

  // Optional header.
  const uint32_t opt = coff + 20;
  uint16_t magic = pe32 ? 0x10B : 0x20B;
  if (defect == PeDefect::kUnknownOptionalMagic) magic = 0x107;
  put16(f, opt, magic);
  f[opt + 2] = 14;  // linker version
  put32(f, opt + 4, kTextRawSize);    // SizeOfCode
  put32(f, opt + 8, rsrc_raw_size);   // SizeOfInitializedData
  put32(f, opt + 16, kTextRva);       // AddressOfEntryPoint
  put32(f, opt + 20, kTextRva);       // BaseOfCode
  if (pe32) {
    put32(f, opt + 24, kRsrcRva);     // BaseOfData
    put32(f, opt + 28, 0x00400000);   // ImageBase
  } else {
    // In PE32+ the 8-byte ImageBase takes the place of both BaseOfData and the 32-bit ImageBase.
    put64(f, opt + 24, 0x140000000ull);
  }
  put32(f, opt + 32, kSectionAlignment);
  put32(f, opt + 36, kFileAlignment);
  put16(f, opt + 40, 6);  // OS version
  put16(f, opt + 48, 6);  // subsystem version
  // SizeOfImage runs from the resource RVA to the next 0x1000 boundary past the tree: a 248-byte
  // tree gives 0x3000.
  put32(f, opt + 56, kRsrcRva + align_up(tree_size, kSectionAlignment));  // SizeOfImage
  put32(f, opt + 60, kHeadersSize);
  put16(f, opt + 68, 2);  // Windows GUI
  put16(f, opt + 70, 0x8160);
  uint32_t dirs;
  if (pe32) {
    put32(f, opt + 72, 0x100000);
    put32(f, opt + 76, 0x1000);
    put32(f, opt + 80, 0x100000);
    put32(f, opt + 84, 0x1000);
    dirs = opt + 96;
    // NumberOfRvaAndSizes is set here. With the defect it is 2, so the resource entry written
    // below at index 2 lies past the declared count even though its bytes are present.
    put32(f, opt + 92, defect == PeDefect::kTooFewDataDirectories ? 2 : 16);
  } else {
    put64(f, opt + 72, 0x100000);
    put64(f, opt + 80, 0x1000);
    put64(f, opt + 88, 0x100000);
    put64(f, opt + 96, 0x1000);
    dirs = opt + 112;
    put32(f, opt + 108, defect == PeDefect::kTooFewDataDirectories ? 2 : 16);
  }
  if (defect != PeDefect::kNoResourceDirectory) {
    // The resource directory is entry 2, 16 bytes into the table. Its size is the exact tree size,
    // not the padded raw size.
    put32(f, dirs + 2 * 8, defect == PeDefect::kResourceOutsideSections ? kNowhereRva : kRsrcRva);
    put32(f, dirs + 2 * 8 + 4, tree_size);
  }

  // Section table.
  const uint32_t sec = opt + optional_size;
  auto section = [&](uint32_t h, const char* name, uint32_t vsize, uint32_t rva, uint32_t raw_size,
                     uint32_t raw, uint32_t flags) {
    // Section names are copied up to 8 bytes; a shorter name is padded with zeros from the
    // vector's initialisation.
    for (int i = 0; i < 8 && name[i]; ++i) f[h + i] = static_cast<uint8_t>(name[i]);
    put32(f, h + 8, vsize);
    put32(f, h + 12, rva);
    put32(f, h + 16, raw_size);
    put32(f, h + 20, raw);
    put32(f, h + 36, flags);
  };
  section(sec, ".text", 0x10, kTextRva, kTextRawSize, kTextRaw, 0x60000020);
  // Virtual size is the exact tree size. kRawDataPastEnd enlarges only SizeOfRawData, so the
  // section claims 64 KiB that the file does not have.
  section(sec + 40, ".rsrc", tree_size, kRsrcRva,
          rsrc_raw_size + (defect == PeDefect::kRawDataPastEnd ? 0x10000 : 0), kRsrcRaw,
          0x40000040);

  // Code: "ret", then filler.
  for (uint32_t i = 0; i < kTextRawSize; ++i) f[kTextRaw + i] = 0xCC;
  f[kTextRaw] = 0xC3;

  std::copy(tree.bytes.begin(), tree.bytes.end(), f.begin() + kRsrcRaw);

  if (defect == PeDefect::kTruncated) {
    // With the 40 bytes of header and key before the value, the cut falls 10 bytes into the
    // 52-byte fixed info.
    f.resize(kRsrcRaw + tree.version_data + 50);  // inside the fixed version block
  }
  return f;
}

void write_pe_image(const std::string& path, const PeImageOptions& opts) {
  const std::vector<uint8_t> image = build_pe_image(opts);
  // Parent directories are created first. Either failure throws std::runtime_error naming the
  // path.
  if (!fs_make_parent_dirs(path.c_str())) throw std::runtime_error("mkdir failed: " + path);
  if (!fs_write_file(path.c_str(), image.data(), image.size())) {
    throw std::runtime_error("write failed: " + path);
  }
}

}  // namespace kex::test
