// A changed large file is written straight into the pending sibling of its stage place:
// every chunk the player's disk holds, and every chunk rebuilt from pieces, lands there at
// its offset, so those bytes are written once instead of through a chunk file that the
// join would copy again. Every chunk written there is checked as it is written (against
// its digest, or piece by piece against the piece index); assembly then copies, checking
// them too, only the chunks that travelled whole, so the whole file needs no second pass.
//
// A run makes the pending file afresh the first time it writes into it: nothing an
// interrupted run left there is trusted. What travelled stays in its own files (chunks,
// byte ranges), so a resumed run never fetches it again; it only copies the reused chunks
// once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "update/checked_copy.h"
#include "update/update_steps.h"

namespace kex {

// The pending file of the stage place of entry, created empty (with its directories) the
// first time this run asks for it. Null when it cannot be made: the caller then stages
// through chunk files as before.
const std::string* update_stage_pending(UpdateWork* w, size_t entry);

// Reads size bytes at offset of src and writes them at at of the existing file dst,
// hashing as it copies (through copy). True when every byte was copied and the digest
// equals sha256 (hex). The file is not flushed to disk: assembly does that once per file.
// On false the bytes written there are junk that assembly overwrites.
bool update_copy_into(const std::string& src, int64_t offset, int64_t size, const char* sha256,
                      const std::string& dst, int64_t at, CheckedCopy* copy);

}  // namespace kex
