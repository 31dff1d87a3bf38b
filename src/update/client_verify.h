// Checking the installed client release file by file, and repairing what is damaged, on
// every kind of channel: the front ends call these two, which choose the file-level or the
// package way by the channel's schema.
#pragma once

#include <cstddef>

#include "net/progress_callback.h"
#include "session/update_session.h"
#include "update/install_verify.h"

namespace kex {

// Whether the last check found a client release installed that is the channel's current
// one: only that release's files can be checked against the channel, which describes no
// other.
bool client_verify_possible(const UpdateSession* s);

// Checks the installed release. False with the message in err when the check could not
// run, "已安装的客户端不是更新通道的当前版本，请先更新客户端" when client_verify_possible
// does not hold. Calling thread.
bool client_verify_run(UpdateSession* s, VerifyReport* report, ProgressCallback progress, void* user, char* err,
                       size_t err_size);

// Repairs what report names (a report of client_verify_run against the same check).
// False with the message in err. Calling thread; polls s->cancelRequested.
bool client_repair_run(UpdateSession* s, const VerifyReport& report, ProgressCallback progress, void* user,
                       char* err, size_t err_size);

}  // namespace kex
