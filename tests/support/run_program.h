// Runs a program the way a script would and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace kex::test {

struct ProgramResult {
  int exit_code = -1;  // 128 + signal number when the program was killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments (no shell), in cwd when it is not empty, with the
// current environment plus extra_env entries ("NAME=value"). Waits for the end.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                          const std::vector<std::string>& extra_env = {});

}  // namespace kex::test
