// Reparse points and Wine detection for the Windows test programs.
#pragma once

#include <string>

namespace kex::test {

// True when the program runs under Wine (ntdll exports wine_get_version).
bool running_under_wine();

// Makes link (a new, empty directory) a junction to the absolute directory target.
// False when the file system or the emulator refuses.
bool make_junction(const std::string& link, const std::string& target);

// A symbolic link to a file (unprivileged creation allowed where the system permits it).
bool make_file_symlink(const std::string& link, const std::string& target);

// UTF-8 <-> UTF-16 for the tests' own OS calls.
std::wstring wide(const std::string& s);

}  // namespace kex::test
