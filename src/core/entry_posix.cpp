// Program entry on Linux: arguments arrive as UTF-8 bytes and the standard streams are
// whatever the parent passed, so there is nothing to convert or bind. Two things are made
// sure of before anything else runs:
//  - A write to a closed pipe (a script reading "KexLauncher --headless ... | head -1")
//    must not kill the launcher in the middle of an install: SIGPIPE is ignored, the
//    write fails with EPIPE and the run goes on with its exit code, as it does when the
//    parent passed no stream at all. Started programs get the default back (process_posix).
//  - A standard descriptor the parent left closed is put on /dev/null. Otherwise the first
//    file or socket the launcher opens takes its number, and the protocol lines meant for
//    standard output land in a download, a lock file or an HTTP connection.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "core/launcher_main.h"

namespace {

void fill_closed_std_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself: the ones below it are open by now.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return;  // nothing better to put there; the run goes on as it can
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

void ignore_sigpipe() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  fill_closed_std_descriptors();
  ignore_sigpipe();
  return kex::launcher_main(argc, argv);
}
