// Where a login password comes from: a prompt on the terminal with echo off,
// or a file that only its owner may read (mode 0600 or stricter). Never
// from the command line.
#pragma once

#include <string>

namespace password {

// The first line of `path`; raises ClientError(usage) when the file is
// readable by others than its owner or cannot be read.
std::string fromFile(const std::string& path);
// Asks on /dev/tty with echo off; raises ClientError(usage) without a terminal.
std::string fromPrompt(const std::string& prompt);

}  // namespace password
