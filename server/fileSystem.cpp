// File-system questions the server asks of client-given paths.
#include "server/fileSystem.h"

#include <filesystem>
#include <system_error>

bool pathExists(const std::string& path) noexcept {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool isRegularFile(const std::string& path) noexcept {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}
