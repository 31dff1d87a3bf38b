// The size a file-level update will really download, for the check's offer.
//
// The channel pointer alone only tells how large the whole release is. Once the check has
// found a file-level release to offer, this reads what the update itself would read first:
// the manifest, fetched into the download cache where the update then finds it (it is not
// downloaded twice), and the local index with the state cache, which does not read files
// whose size and time are as remembered. It then counts what would travel: each changed
// shared file that an earlier run has not staged and that no file of the game directory
// holds by digest (a moved or copied file costs nothing), and the platform package's
// chunks the cache lacks.
//
// A changed large file counts with every chunk an earlier run has not fetched, except those
// its old copy holds by the cut the launcher remembers for it (channels that publish their
// cut parameters; the check does not read large files), and with its piece index when it
// has one: a changed chunk is then fetched piece by piece, and counts whole. There, and for
// staged files (judged by size, not read), the figure is an upper bound of what the update
// will fetch.
#pragma once

#include "session/update_session.h"

namespace kex {

// Replaces s->downloadEstimate after a successful channel_check when the check offers a
// file-level release. Leaves it as the check set it when there is nothing to refine (no
// client update, a launcher that must replace itself first, another layout, a game
// directory that holds neither an installed release nor the download cache of an earlier
// update), and whenever the refinement cannot be made: the manifest cannot be fetched or
// is not the one announced, an update holds the game directory's lock, an interrupted
// install waits for its recovery, the index pass fails or s->cancelRequested is set. Never
// fails the check. Changes nothing in the game directory but the download cache (the
// manifest, and the lock file the update uses). Runs on the calling thread, with that
// thread's HTTP connection.
void file_level_estimate(UpdateSession* s);

}  // namespace kex
