// Creating a file under a name no other file has, beside the one it will replace.
#pragma once

#include <functional>
#include <string>

namespace kvo {

// Makes the next suffix to try in `suffix`; false with errno set when it
// cannot.
using FreshSuffix = std::function<bool(std::string& suffix)>;

// Creates and opens for writing, mode 0600, a file named `path` plus a dot
// and random characters, in `path`'s folder; never through a symbolic link,
// never over an existing file. Returns its descriptor (close-on-exec) and
// sets `created` to its name; -1 with errno set when it cannot. Any thread.
int createFreshBeside(const std::string& path, std::string& created);

// As above, with the suffixes taken from `nextSuffix`: a name where anything
// is, a symbolic link included, is left as it is and the next one tried.
int createFreshBeside(const std::string& path, std::string& created, const FreshSuffix& nextSuffix);

}  // namespace kvo
