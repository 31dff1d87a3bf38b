// Stands in for the next launcher release in the self-update tests: a real x86-64 program
// that, when started, tells the test that it ran, as which version and with which
// arguments. It writes "2.4.3" and then its arguments, one per line, into the file named by
// KEX_FAKE_LAUNCHER_REPORT, and exits 0. Without that variable it only exits.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* report = std::getenv("KEX_FAKE_LAUNCHER_REPORT");
  if (report == nullptr || *report == '\0') return 0;
  // Written beside the report and renamed over it, so the test never reads half a file.
  char pending[4096];
  if (std::snprintf(pending, sizeof pending, "%s.pending", report) >= static_cast<int>(sizeof pending)) return 1;
  std::FILE* f = std::fopen(pending, "wb");
  if (f == nullptr) return 1;
  std::fputs("2.4.3\n", f);
  for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  if (std::fclose(f) != 0) return 1;
  return std::rename(pending, report) == 0 ? 0 : 1;
}
