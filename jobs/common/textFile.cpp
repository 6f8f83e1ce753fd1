// Text files written beside their place and renamed into it.
#include "jobs/common/textFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "kvo/core/freshFile.hpp"

namespace {

// The reason of a failure, or empty.
std::string writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return std::strerror(errno);
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

bool writeTextFileReplacing(const std::string& path, const std::string& text, std::string& why) {
    std::string temporary;
    const int fd = kvo::createFreshBeside(path, temporary);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    why = writeAll(fd, text);
    if (why.empty() && ::fchmod(fd, 0644) != 0) why = std::strerror(errno);
    // The data must be on disk before the name points at it.
    if (why.empty() && ::fsync(fd) != 0) why = std::strerror(errno);
    if (::close(fd) != 0 && why.empty()) why = std::strerror(errno);
    if (why.empty() && std::rename(temporary.c_str(), path.c_str()) != 0) why = std::strerror(errno);
    if (why.empty()) return true;
    ::unlink(temporary.c_str());
    return false;
}
