// Video files read through a descriptor of our own: regular files only, reads a stop ends.
#include "videoio/FileInput.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <sys/stat.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "kvo/core/Exception.hpp"

namespace kvo::ffmpeg {

namespace {

// As the file protocol reads.
constexpr int kBufferSize = 64 * 1024;

// Every open failure ends here, so each message names the path and the reason in one form.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw Exception("cannot open '" + path + "': " + why);
}

}  // namespace

// A constructor that throws runs no destructor, so each failure below closes the descriptor itself
// before throwing.
FileInput::FileInput(const std::string& path, AVIOInterruptCB stop) : stop_(stop) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) refuse(path, std::strerror(errno));
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        // errno is saved first because close() may overwrite it.
        const int error = errno;
        ::close(fd_);
        refuse(path, std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd_);
        refuse(path, "not a regular file");
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    // The buffer passes to the context, which reads through FileInput::read and seeks through
    // FileInput::seek; a write flag of 0 and no write callback make it read-only.
    io_ = buffer ? avio_alloc_context(buffer, kBufferSize, 0, this, &FileInput::read, nullptr, &FileInput::seek)
                 : nullptr;
    if (!io_) {
        // The context was not made, so the buffer is still ours to free.
        av_free(buffer);
        ::close(fd_);
        throw std::bad_alloc();
    }
}

FileInput::~FileInput() {
    // The context may have swapped its buffer for another of its own.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
    ::close(fd_);
}

// pread at explicit offsets leaves the descriptor's position, and so the demuxer's, untouched; for
// example, maxBytes 10 on a 4-byte file gets 4, then 0, and returns 4 bytes.
std::vector<std::uint8_t> FileInput::head(std::size_t maxBytes) const {
    std::vector<std::uint8_t> bytes(maxBytes);
    std::size_t got = 0;
    while (got < maxBytes) {
        const ssize_t n = ::pread(fd_, bytes.data() + got, maxBytes - got, static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    bytes.resize(got);
    return bytes;
}

int FileInput::read(void* input, std::uint8_t* buffer, int size) {
    auto& self = *static_cast<FileInput*>(input);
    while (true) {
        // The stop is asked before every attempt, including retries after EINTR, so a stop ends a
        // read that keeps being interrupted.
        if (self.stop_.callback && self.stop_.callback(self.stop_.opaque)) return AVERROR_EXIT;
        const ssize_t got = ::read(self.fd_, buffer, static_cast<std::size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t FileInput::seek(void* input, std::int64_t offset, int whence) {
    const auto& self = *static_cast<const FileInput*>(input);
    // AVSEEK_SIZE asks for the file's size without moving the position.
    if (whence & AVSEEK_SIZE) {
        struct stat status {};
        return ::fstat(self.fd_, &status) == 0 ? status.st_size : AVERROR(errno);
    }
    // AVSEEK_FORCE is removed so lseek gets a plain SEEK_SET, SEEK_CUR or SEEK_END.
    const off_t at = ::lseek(self.fd_, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

}  // namespace kvo::ffmpeg
