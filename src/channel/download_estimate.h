// How much an update of the channel's release would download: what the release is made
// of, less what the game directory's download cache already holds of it, so that a
// resumed or repeated update offers the size it will really fetch.
#pragma once

#include <cstdint>

#include "session/channel_pointer.h"

namespace kex {

// The bytes of one package the cache in cache_dir does not hold yet: none when the zip
// joined by an older launcher is there at its size, else the chunks that are not complete
// (a chunk file the package repeats counts once, as it is fetched once).
int64_t package_bytes_to_fetch(const char* cache_dir, const char* name, const char* version, const char* revision,
                               const PackageEntry& entry);

// The estimate for an update of c into game_root: the packages' bytes still to fetch,
// and for a file-level release every shared file's bytes (which of them changed is only
// known once the update compares them).
int64_t download_estimate(const char* game_root, const ChannelPointer& c);

}  // namespace kex
