// Stands in for the runner that starts Client.exe in the window tests: writes its
// working directory, its arguments and the launch variables to the file named by
// KEX_RUNNER_REPORT, whole (through a rename), and exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* report = std::getenv("KEX_RUNNER_REPORT");
  if (!report) return 2;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 3;
  std::string text = std::string("cwd=") + cwd + "\n";
  for (int i = 1; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  for (const char* name : {"KEX_LAUNCH_MODE", "KEX_INSTALLED_VERSION"}) {
    const char* v = std::getenv(name);
    text += std::string(name) + "=" + (v ? v : "<unset>") + "\n";
  }
  std::string pending = std::string(report) + ".pending";
  std::FILE* f = std::fopen(pending.c_str(), "wb");
  if (!f) return 4;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return 5;
  return std::rename(pending.c_str(), report) == 0 ? 0 : 6;
}
