// A zip read straight from its parts: the chunk files of a package in the download cache,
// presented to the zip reader as one seekable, read-only stream, so that a package is
// installed without first being joined into one file (which would write every byte once
// more only to be read back and deleted).
//
// Each source reads through its own open file and position; the parts list is copied, so
// any number of sources (one per extracting thread) may be made over the same package and
// used on different threads at once. One source serves one thread at a time, as the zip
// reader that owns it does.
#pragma once

#include <zip.h>

#include "fs/parted_file.h"

namespace kex {

// A new libzip source over zip.parts, in order, or nullptr with *error set (out of
// memory). The parts are checked when the zip reader first asks for the stream's size: a
// missing part fails as a missing file (ZIP_ER_NOENT once the reader has its say), a part
// whose file has another size than the part's bytes as an inconsistent archive
// (ZIP_ER_INCONS). A part that changes afterwards fails the read that meets it.
// The caller owns the source until zip_open_from_source succeeds with it; after a failed
// open it must zip_source_free it.
zip_source_t* chunked_zip_source_create(const PartedFile& zip, zip_error_t* error);

}  // namespace kex
