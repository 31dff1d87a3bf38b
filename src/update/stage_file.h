// A changed large file is written straight into the pending sibling of its stage place:
// every chunk the player's disk holds, and every chunk rebuilt from pieces, lands there at
// its offset, so those bytes are written once instead of through a chunk file that the
// join would copy again. Every chunk written there is checked as it is written (against
// its digest, or piece by piece against the piece index); assembly then copies, checking
// them too, only the chunks that travelled whole, so the whole file needs no second pass.
//
// The bytes the old copies hold go in while the byte ranges travel, in offset order, so
// the disk is busy from the start of the downloads and writes the file front to back.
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

// Writes what the old copies hold into the pending files while the rest travels (fetching
// runs it beside the range downloads): every planned StageCopy, and the runs of every
// piece build into the stage that come from old copies. Each pending file is written in
// offset order, in one checked stream (CheckedCopy::run), its bytes handed to the disk as
// they land. Sets inStage of every copied item whose bytes all check out, and oldInStage
// of those builds. Touches nothing else of w, so the downloads may run meanwhile.
void update_stage_write_old(const UpdateSession* s, UpdateWork* w);

// After update_stage_write_old: every StageCopy that did not check out is no longer
// present, so it travels whole. Returns the bytes that travel now for that (for the
// progress total).
int64_t update_stage_settle(UpdateWork* w);

}  // namespace kex
