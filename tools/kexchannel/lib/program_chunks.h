// How finely the program package is cut.
#pragma once

#include <cstdint>

namespace kex::publisher {

// Chunk size for a program package of n bytes when the publisher names none. A release
// that changes part of Client.exe should store, and launchers fetch, only the chunks
// around the changed bytes, so packages up to 32 MiB are cut about every 64 KiB; a larger
// package gets larger chunks, so that it stays near 500 of them (the pointer lists every
// chunk and a launcher requests each one), and never more than ceiling.
int64_t program_chunk_size_for(int64_t n, int64_t ceiling);

}  // namespace kex::publisher
