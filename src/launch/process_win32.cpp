// Process start on Windows. Placeholder until the Win32 side is written.
#include "launch/process.h"

namespace kex {

bool process_start(const ProcessRequest&, ProcessId*, unsigned long* error) {
  if (error) *error = 1;
  return false;
}
bool process_wait(ProcessId, int*) { return false; }
std::vector<std::string> process_environment() { return {}; }
std::vector<std::string> process_client_command(const std::string&, const std::string& client_path) {
  return {client_path};
}

}  // namespace kex
