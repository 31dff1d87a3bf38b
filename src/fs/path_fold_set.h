// A set of relative paths compared without regard to ASCII case, the way Windows compares
// file names; on Windows the case of other letters is ignored as well ("É" and "é" are one
// name there, two on POSIX file systems). Used wherever one list must not name the same file twice and wherever a
// path is looked up in a list of up to 100,000: the shared-files manifest, the state
// cache of installed shared files, the names an install switches.
//
// The set does not own the paths. Its slots hold indexes into the caller's list, and
// every operation takes a function that gives the path at an index (path_at(i) returning
// something convertible to std::string_view). The caller's list must not change the paths
// it holds while the set is in use.
//
// Open addressing with linear probing over 32-bit FNV-1a of the lowered bytes. The slot
// count is a power of two, at least twice the expected count and at least 64; inserting
// past half the slots doubles the table, so a probe sequence always ends at an empty slot.
// Not thread-safe; reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fs/ascii.h"
#include "fs/fs.h"

namespace kex {

class PathFoldSet {
 public:
  PathFoldSet() = default;  // empty, holds no storage until the first insert
  // expected: how many paths the caller means to insert. Throws std::bad_alloc.
  explicit PathFoldSet(size_t expected) { reset(expected); }

  // Empties the set and sizes it for expected paths. Throws std::bad_alloc.
  void reset(size_t expected) {
    size_t slots = 64;
    while (slots / 2 < expected) slots *= 2;
    slots_.assign(slots, -1);
    used_ = 0;
  }

  // Empties the set and releases its storage.
  void clear() noexcept {
    std::vector<int32_t>().swap(slots_);
    used_ = 0;
  }

  size_t size() const { return used_; }

  // The index of the path equal to path (ASCII case ignored), or -1.
  template <class PathAt>
  int32_t find(std::string_view path, PathAt&& path_at) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash(path) & mask;; s = (s + 1) & mask) {
      const int32_t held = slots_[s];
      if (held < 0 || same_name(std::string_view(path_at(held)), path)) return held;
    }
  }

  // Adds index (whose path is path; path_at(index) need not work yet). False, and nothing
  // added, when an equal path is already in the set. Throws std::bad_alloc when the table
  // must grow and cannot.
  template <class PathAt>
  bool insert(std::string_view path, int32_t index, PathAt&& path_at) {
    if ((used_ + 1) * 2 > slots_.size()) grow(path_at);
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash(path) & mask;; s = (s + 1) & mask) {
      const int32_t held = slots_[s];
      if (held < 0) {
        slots_[s] = index;
        ++used_;
        return true;
      }
      if (same_name(std::string_view(path_at(held)), path)) return false;
    }
  }

  // FNV-1a over the ASCII bytes with A-Z lowered to a-z. Bytes of other characters are
  // left out: where the platform folds their case too (fs_names_equal_ignoring_case), two
  // spellings of one name may differ in them, even in length.
  static uint32_t hash(std::string_view path) {
    uint32_t h = 0x811C9DC5u;
    for (char c : path) {
      if (static_cast<uint8_t>(c) >= 0x80) continue;
      h ^= static_cast<uint8_t>(ascii_lower(c));
      h *= 0x01000193u;
    }
    return h;
  }

  // Equal ignoring ASCII case; names with other characters as the platform's file names
  // compare.
  static bool same_name(std::string_view a, std::string_view b) {
    if (ascii_iequals(a, b)) return true;
    return !(ascii_only(a) && ascii_only(b)) && fs_names_equal_ignoring_case(a, b);
  }

 private:
  template <class PathAt>
  void grow(PathAt& path_at) {
    std::vector<int32_t> old(slots_.empty() ? 64 : slots_.size() * 2, -1);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (int32_t held : old) {
      if (held < 0) continue;
      size_t s = hash(std::string_view(path_at(held))) & mask;
      while (slots_[s] >= 0) s = (s + 1) & mask;
      slots_[s] = held;
    }
  }

  std::vector<int32_t> slots_;
  size_t used_ = 0;
};

}  // namespace kex
