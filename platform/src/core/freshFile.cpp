// Fresh files opened by a plain open(2): the thread sanitizer sees the
// descriptor come and go, which it does not for mkstemp's (glibc opens it
// past the sanitizer's hook), and so takes no close of it for a close of a
// socket that once had its number.
#include "kvo/core/freshFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include <sys/random.h>

namespace kvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kNameChars = 6;
// As many as mkstemp tries: only a folder filled on purpose runs out.
constexpr int kAttempts = 62 * 62 * 62;

// False with errno set when the kernel gives no random bytes.
bool randomSuffix(std::string& suffix) {
    std::array<unsigned char, kNameChars> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        got += static_cast<std::size_t>(n);
    }
    suffix.clear();
    for (const unsigned char byte : bytes) suffix += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return true;
}

}  // namespace

int createFreshBeside(const std::string& path, std::string& created) {
    return createFreshBeside(path, created, randomSuffix);
}

int createFreshBeside(const std::string& path, std::string& created, const FreshSuffix& nextSuffix) {
    std::string suffix;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!nextSuffix(suffix)) return -1;
        created = path + "." + suffix;
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace kvo
