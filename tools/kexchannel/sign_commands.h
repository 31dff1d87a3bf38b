// kexchannel keygen and sign, and the signing steps other commands share.
#pragma once

#include <string>
#include <vector>

namespace kex::publisher {

extern const char kKeygenHelp[];
extern const char kSignHelp[];

// The commands, given the arguments after their name. Exit codes as kexchannel's.
int keygen_command(const std::vector<std::string>& args);
int sign_command(const std::vector<std::string>& args);

// Before a publish with --sign-key: the key must load and lie outside the channel tree, so
// a publish is never left unsigned for a reason known beforehand. 0, or 1 after saying why.
int check_sign_key(const std::string& channel_dir, const std::string& key_file);

// Signs the channel after a publish (--sign-key) with the default lifetime and prints what
// it signed. 0, or 1 after saying why on standard error.
int sign_after_publish(const std::string& channel_dir, const std::string& key_file);

// verify's part: the signature document, if any, against the pointer (and the key, when
// given). Adds problems; prints what a sound document says.
void verify_signature(const std::string& channel_dir, const std::string& public_line,
                      std::vector<std::string>* problems);

}  // namespace kex::publisher
