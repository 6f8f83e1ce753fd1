// Creating a file under a name no other file has, beside the one it will replace.
#pragma once

#include <string>

namespace kvo {

// Creates and opens for writing, mode 0600, a file named `path` plus a dot
// and random characters, in `path`'s folder; never through a symbolic link,
// never over an existing file. Returns its descriptor (close-on-exec) and
// sets `created` to its name; -1 with errno set when it cannot. Any thread.
int createFreshBeside(const std::string& path, std::string& created);

}  // namespace kvo
