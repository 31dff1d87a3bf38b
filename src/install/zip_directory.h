// Reading a zip package's central directory from loose bytes, and extracting one entry from
// the bytes of its local record alone.
//
// The verify of a package channel needs only each package's directory (names, sizes,
// CRC-32s and where each entry's record lies), which sits at the package's end; a repair
// then needs only the records of the damaged entries. Both arrive as byte ranges fetched
// from the middle of a package, which no zip reader opens as an archive, so the few
// structures are read here directly. Pure functions over memory and files; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kex {

// Bytes read from the end of a package to find its directory: the end record, the
// longest comment a zip can carry, and the locator of the 64-bit end record.
inline constexpr uint64_t kZipTailBytes = 22 + 65535 + 20;

// Where a package's central directory lies.
struct ZipDirectoryPlace {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
};

enum class ZipEndResult { kFound, kNeedMore, kBad };

// Finds the directory of a zip of zip_size bytes whose bytes [tail_offset, zip_size) are
// tail. kNeedMore with *need_from when the 64-bit end record starts before the tail (read
// again from there); kBad when there is no sound end record, or the directory it names
// does not fit before it.
ZipEndResult zip_find_directory(std::string_view tail, uint64_t tail_offset, uint64_t zip_size,
                                ZipDirectoryPlace* place, uint64_t* need_from);

// One entry as the central directory describes it.
struct ZipDirEntry {
  std::string name;  // as stored
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;          // uncompressed
  uint64_t local_offset = 0;  // of the local record
  uint64_t record_end = 0;    // where the next record or the directory starts
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  bool plain_file = false;  // false for a directory entry and for a symbolic link
};

// Parses the directory bytes (exactly place.size of them) into *out, in directory order,
// with each entry's record_end set. False when a record is cut short, malformed, or lies
// outside [0, place.offset), or when the count differs from place.entries.
bool zip_parse_directory(std::string_view directory, const ZipDirectoryPlace& place,
                         std::vector<ZipDirEntry>* out);

// A stretch of bytes in a file: the pieces of one entry's record, in order.
struct ByteSpan {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Writes entry's content to dest from spans, which hold its local record from its start
// (header, name, extra field, data). Stored and deflated entries only; the result must
// have the directory's size and CRC-32, else false (dest may then hold part of it). The
// file gets the entry's time, as an install stamps it.
bool zip_extract_record(const ZipDirEntry& entry, const std::vector<ByteSpan>& spans, const std::string& dest);

// The entry's DOS date and time as the zip reader of the installs reads them (local time).
time_t zip_dos_time(uint16_t dos_date, uint16_t dos_time);

}  // namespace kex
