// Where a package is cut into chunks.
//
// Chunks are stored and cached by their digest, so a chunk that the next release repeats
// is neither stored nor downloaded again. Cutting at fixed offsets would spoil that for
// everything behind the first changed file of a package, because every later byte moves.
// So cuts are chosen by content: a rolling hash over the last 64 bytes picks the cut, and
// behind a change the cuts fall on the same bytes as before within a chunk or two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kex::publisher {

// Smallest chunk size a package may be cut with; smaller ones would only make chunk lists
// long.
inline constexpr int64_t MIN_CHUNK_SIZE = 4096;

// Length of the next chunk of data[0, avail): at least chunk_size / 4 (unless fewer bytes
// are left), at most chunk_size. avail must be at least chunk_size unless the data ends at
// avail. chunk_size is at least MIN_CHUNK_SIZE.
size_t next_content_cut(const uint8_t* data, size_t avail, size_t chunk_size);

// Upper bound of the chunk count of next_content_cut over n bytes.
int64_t content_chunks_at_most(int64_t n, int64_t chunk_size);

// Chunk size for a program package of n bytes when the publisher names none. A release
// that changes part of Client.exe should store, and launchers fetch, only the chunks
// around the changed bytes, so packages up to 32 MiB are cut about every 64 KiB; a larger
// package gets larger chunks, so that it stays near 500 of them (the pointer lists every
// chunk and a launcher requests each one), and never more than ceiling.
int64_t program_chunk_size_for(int64_t n, int64_t ceiling);

}  // namespace kex::publisher
