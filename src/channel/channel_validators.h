// Validators for what the update channel publishes: channel-relative paths, version
// texts and SHA-256 digests. Pure functions, reentrant.
#pragma once

namespace kex {

// A channel path passes when it begins with its prefix (exact case), is a replaceable
// relative path, and joins under a drive root ("C:\"). The trial join is a pure check of
// length and safety: the same answer on every machine, whatever its disks hold.
bool channel_path_is_manifest(const char* path);  // "simple/manifests/"
bool channel_path_is_release(const char* path);   // "simple/releases/"
bool channel_path_is_asset(const char* path);     // "simple/assets/"

// 1 to 31 characters: three or four non-empty groups of ASCII digits separated by dots.
bool version_is_valid(const char* text);

// Exactly 64 characters from 0-9 and a-f (lower case only).
bool sha256_hex_is_valid(const char* text);

// Exactly 64 hex digits in either case.
bool sha256_hex_any_case(const char* text);

}  // namespace kex
