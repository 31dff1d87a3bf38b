/*
 * Checks that the game directory holds a non-empty client and no install journal, merges the
 * network configuration, and then starts the client through the runner with a rebuilt environment.
 * Both checks come before net_config_merge, so a refused launch never touches the configuration,
 * while a failure in process_start comes after the merge. The installed version and revision come
 * from install_result_read when it succeeds, else from the session. A std::bad_alloc anywhere in
 * the launch becomes the out-of-memory message.
 */
#include "launch/game_launch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "fs/fs.h"
#include "fs/path_rules.h"
#include "fs/utf8.h"
#include "install/client_identity.h"
#include "install/install_journal.h"
#include "install/install_messages.h"
#include "launch/launch_messages.h"
#include "session/launcher_identity.h"

namespace kex {
namespace {

// Index i here pairs with values[i] in child_environment, so the two lists must keep the same
// order.
constexpr const char* kGameVariables[] = {
    "KEX_LAUNCHER_VERSION", "KEX_LAUNCHER_FLAVOR", "KEX_LAUNCH_MODE", "KEX_INSTALLED_VERSION",
    "KEX_INSTALLED_REVISION",
};

// The name is the text before the first '='; an entry with no '=' is a name as a whole.
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The launcher's environment with the game's variables set in table order. An empty
// value removes the variable, so a value inherited from an earlier launch never leaks
// through; a value that is not valid UTF-8 leaves the variable as inherited.
std::vector<std::string> child_environment(const char* installed_version, const char* installed_revision) {
  // The order of kGameVariables: launcher version, flavor, mode, installed version, installed
  // revision.
  const char* values[] = {launcher_version(), launcher_flavor(), "launcher", installed_version, installed_revision};
  std::vector<std::string> env = process_environment();
  for (size_t i = 0; i < std::size(kGameVariables); ++i) {
    const std::string_view name = kGameVariables[i];
    const char* value = values[i];
    // An invalid value is skipped before anything is erased, so the inherited entry stays.
    if (*value != '\0' && !utf8_is_valid(value)) continue;
    // Every matching entry goes, so inherited duplicates cannot survive next to the new one.
    std::erase_if(env, [&](const std::string& e) { return process_env_name_equal(variable_name(e), name); });
    // An empty value is only removed: a session with no revision gives a child with no
    // KEX_INSTALLED_REVISION.
    if (*value != '\0') env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// snprintf cuts src to dst_size - 1 bytes and terminates it.
void copy_text(char* dst, size_t dst_size, const char* src) { std::snprintf(dst, dst_size, "%s", src); }

}  // namespace

std::string game_runner(const GameLaunchOptions& options) {
  const char* from_env = std::getenv(kGameRunnerVariable);
  // An empty variable falls through to the setting, as an unset one does.
  if (from_env != nullptr && *from_env != '\0') return from_env;
  if (!options.runner.empty()) return options.runner;
  return kDefaultGameRunner;
}

bool game_launch(const UpdateSession* session, const GameLaunchOptions& options, char* msg, size_t msg_size,
                 ProcessId* child) {
  const ErrorBuffer err{msg, msg_size};
  try {
    const char* root = session->gameRoot;
    char client[PATH_MAX_BYTES];
    // A size of zero or below counts as no client, as does a root that does not join with the
    // name.
    if (!path_join_under(root, client_exe_name(root).c_str(), client, sizeof client) || fs_file_size(client) <= 0) {
      return err.fail(kMsgClientMissing);
    }
    // Even an empty journal means a transaction that was neither finished nor rolled
    // back: the client files may be mixed.
    char journal[PATH_MAX_BYTES];
    // Only a negative size lets the launch go on.
    if (!path_join_under(root, kJournalRelPath, journal, sizeof journal) || fs_file_size(journal) >= 0) {
      return err.fail(kMsgUnfinishedUpdate);
    }

    net_config_merge(root, options.net_config);

    char version[32] = {};
    char revision[16] = {};
    if (!install_result_read(root, version, sizeof version, revision, sizeof revision)) {
      // installedVersion is used unless it is empty, then clientExeVersion; copy_text cuts either
      // one to 31 bytes.
      copy_text(version, sizeof version,
                session->installedVersion[0] != '\0' ? session->installedVersion : session->clientExeVersion);
      copy_text(revision, sizeof revision, session->installedRevision);
    }

    ProcessRequest request;
    request.argv = process_client_command(game_runner(options), client);
    request.working_dir = root;
    request.environment = child_environment(version, revision);
    // The client starts in a session of its own.
    request.new_session = true;
    ProcessId pid = 0;
    unsigned long error = 0;
    if (!process_start(request, &pid, &error)) {
      char text[256];
      // The failure text is built for argv[0], which is the runner.
      std::snprintf(text, sizeof text, kMsgLaunchFailedFormat, process_start_failure_text(request.argv[0], error).c_str());
      return err.fail(text);
    }
    // child is optional; the id is written only when it is given.
    if (child) *child = pid;
    return true;
  } catch (const std::bad_alloc&) {
    return err.fail(kMsgOutOfMemory);
  }
}

}  // namespace kex
