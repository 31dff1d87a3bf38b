// Package channels cannot be checked yet: both operations refuse.
#include <cstdio>

#include "update/install_verify.h"
#include "update/verify_messages.h"

namespace kex {

// Takes no notice of the session, report or callback. It writes kMsgVerifyUnsupported into err
// only when a buffer with room is given, cutting it at err_size, and returns false.
bool package_channel_verify(UpdateSession*, VerifyReport*, ProgressCallback, void*, char* err, size_t err_size) {
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", kMsgVerifyUnsupported);
  return false;
}

// Refuses the same way as package_channel_verify for any report, so a caller gets the same message
// from either step.
bool package_channel_repair(UpdateSession*, const VerifyReport&, ProgressCallback, void*, char* err,
                            size_t err_size) {
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", kMsgVerifyUnsupported);
  return false;
}

}  // namespace kex
