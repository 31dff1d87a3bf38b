// Which launcher package of the channel belongs to this build. The game client's package
// is always "win-x64" with "Client.exe"; the launcher's depends on the platform it runs on.
#pragma once

namespace kex {

const char* launcher_platform_key();  // "linux-x64" here, "win-x64" on Windows
const char* launcher_entry_point();   // "KexLauncher" here, "KexLauncher.exe" on Windows

}  // namespace kex

namespace kex {

// Identifier of the running process, for names that must not collide between two
// launchers in one directory.
unsigned long launcher_process_id();

}  // namespace kex
