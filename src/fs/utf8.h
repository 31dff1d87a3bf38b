// Strict UTF-8 validation, the same on every platform.
#pragma once

#include <cstddef>

namespace kex {

// True when the n bytes form well-formed UTF-8: no overlong forms, no encoded
// surrogates (U+D800..U+DFFF), nothing past U+10FFFF, no truncated sequence.
bool utf8_is_valid(const char* s, size_t n);

// NUL-terminated form.
bool utf8_is_valid(const char* s);

}  // namespace kex
