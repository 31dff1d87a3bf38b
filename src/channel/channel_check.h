// The update check: what the channel offers and whether this game directory and this
// launcher need it.
#pragma once

#include <cstddef>
#include <string>

#include "net/http.h"
#include "session/update_session.h"

namespace kex {

// Largest channel pointer a launcher reads: the largest document (16 shared packages and
// the program package of 5000 chunks each come to about 19 MB). It is read in place, so
// memory stays within a few times its size whatever it holds.
inline constexpr size_t CHANNEL_POINTER_MAX_BYTES = HTTP_DOCUMENT_CEILING - 1;

// Fetches a channel document from the session's base URLs in order; the first one that
// answers 200 within the limits wins (a 200 that later proves to be a bad document does not
// move on to the next host). False when none did: an answer past the ceiling or the
// deadline counts as none, and the next host is asked.
// *served_by, when given, is the index of the base URL that answered.
bool channel_fetch_document(const UpdateSession* s, const char* rel_path, std::string* body,
                            const HttpDocumentLimits& limits = {}, int* served_by = nullptr);

// Reads and validates "simple/latest.json", records the client and launcher releases in
// s->channel and decides clientUpdateAvailable, launcherUpdateRequired and
// downloadEstimate. Returns 1, or 0 with a message in err. A launcher that must update
// itself succeeds even when the client part is beyond it: then only the launcher part and
// launcherNotice are filled, and checkCompleted stays 0. Runs on the calling thread with
// that thread's HTTP connection.
int channel_check(UpdateSession* s, char* err, size_t err_size);

// The part of the check after the fetch: validates the pointer document text and records
// it. Expects the session prepared by channel_check (channel record reset, identity
// refreshed). Same results and messages as channel_check.
int channel_apply_pointer(UpdateSession* s, const char* text, size_t n, char* err, size_t err_size);

// The release label: version, or version "-" revision.
std::string channel_release_label(const char* version, const char* revision);

}  // namespace kex
