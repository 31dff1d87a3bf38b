// Checks of a downloaded launcher program before it replaces the running one. They look
// only at the file's first bytes, so they are portable: the Windows image check runs on
// Linux too (and is tested there).
#pragma once

#include <cstdint>

namespace kex {

inline constexpr int64_t LAUNCHER_IMAGE_MIN_BYTES = 4096;
inline constexpr int64_t LAUNCHER_IMAGE_MAX_BYTES = 25165824;  // 24 MiB

// A Windows program: size on disk equals expected_size and lies in the range above; the
// first 64 bytes begin with "MZ"; the 32-bit PE header offset at 60 is at least 64 and,
// plus 3, below the file size; the 4 bytes there are "PE\0\0".
bool launcher_pe_image_ok(const char* path, int64_t expected_size);

// A Linux program: the same size rules; an ELF header of the 64-bit class, little endian,
// for x86-64, of an executable or position-independent executable.
bool launcher_elf_image_ok(const char* path, int64_t expected_size);

// The check for this build's own platform.
bool launcher_image_ok(const char* path, int64_t expected_size);

}  // namespace kex
