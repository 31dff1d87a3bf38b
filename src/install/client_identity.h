// What the launcher knows about the installed game client, from two independent sources:
//  - the file version of "Client.exe" in a directory: a fact about the program on disk,
//    whoever put it there. It tells whether a client is present at all.
//  - the install result ".update-result.json" in the game root, written by the launcher at
//    the end of each complete install: the release it last installed. This alone decides
//    what the launcher believes is installed; the two may disagree (a client replaced by
//    hand, or a release whose program carries an older file version).
//
// None of these functions writes a message: a missing client or a missing or damaged
// install result is an ordinary state, not an error. All are reentrant and may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kex {

// File name of the install result, directly in the game root.
inline constexpr char kInstallResultFileName[] = ".update-result.json";
// The install result is read whole; a larger file is not an install result of ours.
inline constexpr int64_t kInstallResultMaxBytes = 4096;

// The program whose identity is read.
inline constexpr char kClientExeName[] = "Client.exe";

// The name under which dir holds the client program. Windows finds "Client.exe" whatever
// the letter case of its stored name, and a package may carry it as "client.exe"; on a
// file system that tells cases apart the launcher looks for it the same way. Gives the
// exact spelling when an entry of that name exists, else the first entry (in byte order)
// whose name equals it ignoring ASCII case, else "Client.exe". Entries of every kind count:
// a link or a directory of that name is found, and refused by whoever joins it. Only
// lists dir when the exact name is missing. May throw std::bad_alloc.
std::string client_exe_name(const char* dir);

// Reads the file version of the client program in dir (found by client_exe_name) (joined with the path rules, so links on
// the way are refused) and formats it as "%u.%u.%u.%u" into buf, truncated to buf_size.
// Fails when buf_size is below 8 (checked before the file is touched), when the program is
// missing, not a regular file, empty, or carries no valid version resource. The program is
// read with seeks, a few small reads whatever its size, never loaded whole. buf is written
// only on success; callers empty it beforehand.
bool client_file_version(const char* dir, char* buf, size_t buf_size);

// Compares two dotted version texts part by part as unsigned 32-bit numbers: 1 when a is
// higher, -1 when b is higher, 0 when equal. A null text counts as empty.
//
// Each text is read as sscanf would read it with "%u.%u.%u.%u": up to four parts, reading
// stops at the first part that does not match, and parts not read are 0. So "1.2" equals
// "1.2.0.0", "1.10" is above "1.9", and empty or non-numeric text is 0.0.0.0. Like %u, a
// part may have leading white space and a sign; "-1" reads as 4294967295. Unlike %u, whose
// behaviour on overflow is undefined, a part whose digits exceed 4294967295 reads as
// 4294967295, with or without a sign, so absurdly large versions sort as the highest.
int version_compare(const char* a, const char* b);

// Reads the install result under root. On success version holds its "version" (non-empty)
// and revision its "revision", or "" when the document has none, an empty one, or one that
// is not a string.
//
// Fails, leaving both buffers untouched, when either buffer is null or holds 1 byte or
// less, or when the file name does not join under root. Otherwise both buffers are emptied
// first and stay empty on failure: the file is missing, not a regular file, over
// kInstallResultMaxBytes, not JSON, its "state" is not exactly "installed", its "version"
// is not a non-empty string shorter than version_size, or its "revision" is a string not
// shorter than revision_size.
bool install_result_read(const char* root, char* version, size_t version_size, char* revision,
                         size_t revision_size);

}  // namespace kex
