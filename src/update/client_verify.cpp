/*
 * Decides whether the installed client release can be checked or repaired, then hands the work to
 * the file-level functions when the channel's schema is 4 and to the package-channel functions for
 * any other schema. Both entry points refuse the same way when the gate fails.
 */
#include "update/client_verify.h"

#include <cstdio>
#include <cstring>

#include "update/file_level_verify.h"
#include "update/verify_messages.h"

namespace kex {
namespace {

// Both entry points fail through here, so a refusal always carries the same not-current message; a
// null err or zero err_size only skips the message.
bool refuse(char* err, size_t err_size) {
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", kMsgVerifyNotCurrent);
  return false;
}

}  // namespace

bool client_verify_possible(const UpdateSession* s) {
  const ChannelPointer& c = s->channel;
  // A non-empty installed version is required on top of the string comparisons, so a session that
  // recorded no installed release is never treated as current.
  return c.checkCompleted && c.clientReleaseValid && !s->clientUpdateAvailable && s->installedVersion[0] != '\0' &&
         std::strcmp(s->installedVersion, c.version) == 0 && std::strcmp(s->installedRevision, c.revision) == 0;
}

bool client_verify_run(UpdateSession* s, VerifyReport* report, ProgressCallback progress, void* user, char* err,
                       size_t err_size) {
  *report = VerifyReport{};
  // The report is reset on the line above, before the gate, so a refused check leaves an empty
  // report rather than one from an earlier run.
  if (!client_verify_possible(s)) return refuse(err, err_size);
  if (s->channel.schema == 4) return file_level_verify(s, report, progress, user, err, err_size);
  return package_channel_verify(s, report, progress, user, err, err_size);
}

bool client_repair_run(UpdateSession* s, const VerifyReport& report, ProgressCallback progress, void* user,
                       char* err, size_t err_size) {
  // The gate is checked again here, so a report from an earlier check cannot drive a repair once
  // the session no longer matches the channel.
  if (!client_verify_possible(s)) return refuse(err, err_size);
  if (s->channel.schema == 4) return file_level_repair(s, report, progress, user, err, err_size);
  return package_channel_repair(s, report, progress, user, err, err_size);
}

}  // namespace kex
