// Program entry on Linux: arguments arrive as UTF-8 bytes and the standard streams are
// whatever the parent passed, so there is nothing to convert or bind.
#include "core/launcher_main.h"

int main(int argc, char** argv) { return kex::launcher_main(argc, argv); }
