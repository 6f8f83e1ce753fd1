// Environment variables and the install folder of the running program.
#include "kvo/core/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "kvo/core/Exception.hpp"

namespace fs = std::filesystem;

namespace kvo {

std::string getenv(const std::string& name, const std::string& defaultValue) {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : defaultValue;
}

// Parsed in base 10, and text after the leading digits is ignored: "12abc" gives 12, while "abc"
// or a number past the range of unsigned long long gives the default.
unsigned long long getenv_as_int(const std::string& name, unsigned long long defaultValue) {
    const char* value = std::getenv(name.c_str());
    if (!value) return defaultValue;
    char* end = nullptr;
    // strtoull reports overflow only through errno, so errno is cleared first to tell a fresh
    // ERANGE from an old one.
    errno = 0;
    unsigned long long parsed = std::strtoull(value, &end, 10);
    if (end == value || errno == ERANGE) return defaultValue;
    return parsed;
}

std::string get_install_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Falls back to the working directory when /proc/self/exe cannot be read.
    if (ec) return fs::current_path(ec).string();
    return exe.parent_path().string();
}

static std::string resolveAgainst(const fs::path& base, const std::string& path, bool mustExist) {
    fs::path p(path);
    fs::path resolved = p.is_absolute() ? p : base / p;
    // Resolves "." and ".." as text, without touching the file system, so symbolic links in the
    // path are not followed.
    resolved = resolved.lexically_normal();
    std::error_code ec;
    if (mustExist && !fs::exists(resolved, ec)) {
        throw Exception("path does not exist: " + resolved.string());
    }
    std::string text = resolved.string();
    // "a/b/" normalises to "a/b/"; callers join with "/" themselves.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string resolve_relative_path(const std::string& path, bool mustExist) {
    std::error_code ec;
    return resolveAgainst(fs::current_path(ec), path, mustExist);
}

// Relative paths resolve against the folder of the running executable, not the working directory.
std::string resolve_path_relative_to_kvo(const std::string& path, bool mustExist) {
    return resolveAgainst(fs::path(get_install_dir()), path, mustExist);
}

}  // namespace kvo
