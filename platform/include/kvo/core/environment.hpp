// Environment variables and the install folder of the running program.
#pragma once

#include <string>

namespace kvo {

// The variable's value, or `defaultValue` when it is not set.
std::string getenv(const std::string& name, const std::string& defaultValue);

// The variable's leading decimal number (strtoull rules: blanks skipped, a
// minus sign wraps). `defaultValue` when unset or when it holds no number.
unsigned long long getenv_as_int(const std::string& name, unsigned long long defaultValue);

// Folder of the running executable.
std::string get_install_dir();

// `path` relative to the working folder; throws kvo::Exception when
// `mustExist` is set and nothing is there.
std::string resolve_relative_path(const std::string& path, bool mustExist);

// `path` relative to the installation folder.
std::string resolve_path_relative_to_kvo(const std::string& path, bool mustExist);

}  // namespace kvo
