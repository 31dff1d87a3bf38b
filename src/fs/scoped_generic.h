// Move-only owners for OS resources and a cancellable scope guard.
//
// ScopedGeneric<Traits> owns one value of Traits::value_type. Traits supplies
//   static value_type invalid();          the "owns nothing" value
//   static void close(value_type v);      releases a valid value
// so every handle kind (file descriptors, stdio streams, lock files, curl handles)
// gets the same move semantics from one template.
#pragma once

#include <cstdio>
#include <memory>
#include <utility>

namespace kex {

template <typename Traits>
class ScopedGeneric {
 public:
  using value_type = typename Traits::value_type;

  ScopedGeneric() : value_(Traits::invalid()) {}
  explicit ScopedGeneric(value_type v) : value_(v) {}
  ~ScopedGeneric() { reset(); }

  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  bool is_valid() const { return value_ != Traits::invalid(); }
  explicit operator bool() const { return is_valid(); }
  value_type get() const { return value_; }

  // Gives up ownership without closing.
  value_type release() {
    value_type v = value_;
    value_ = Traits::invalid();
    return v;
  }

  // Closes what is owned (if anything) and takes v.
  void reset(value_type v = Traits::invalid()) {
    if (value_ != Traits::invalid()) Traits::close(value_);
    value_ = v;
  }

 private:
  value_type value_;
};

// Runs a callable when the scope ends unless cancel() was called first: the usual
// shape of "undo this unless the transaction committed".
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (armed_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  void cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

struct StdioFileTraits {
  using value_type = std::FILE*;
  static value_type invalid() { return nullptr; }
  static void close(value_type f) { std::fclose(f); }
};

// A stdio stream closed at scope end. Callers that must see the result of fclose
// (a write that has to reach the disk) call std::fclose(file.release()) themselves.
using ScopedFile = ScopedGeneric<StdioFileTraits>;

}  // namespace kex
