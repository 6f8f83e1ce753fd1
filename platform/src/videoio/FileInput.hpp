// Video files read through a descriptor of our own: regular files only, reads a stop ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

namespace kvo::ffmpeg {

// A regular file opened as the input of a demuxer (its AVFormatContext::pb,
// with AVFMT_FLAG_CUSTOM_IO). The file protocol would block in open(2) on a
// FIFO until a writer came, out of reach of any stop; here the opening never
// waits, anything but a regular file is refused, and `stop` is asked before
// every read, a true answer ending the read with AVERROR_EXIT.
class FileInput {
public:
    // Throws kvo::Exception naming `path` when it cannot be opened or is not
    // a regular file; std::bad_alloc. Used on one thread at a time.
    FileInput(const std::string& path, AVIOInterruptCB stop);
    // Call after the demuxer reading from io() has been closed.
    ~FileInput();

    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    AVIOContext* io() const { return io_; }

    // Up to `maxBytes` from the start of the file, fewer when it is shorter
    // or a read fails; the demuxer's position stays where it was.
    std::vector<std::uint8_t> head(std::size_t maxBytes) const;

private:
    int fd_ = -1;
    AVIOInterruptCB stop_;
    AVIOContext* io_ = nullptr;

    static int read(void* input, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* input, std::int64_t offset, int whence);
};

}  // namespace kvo::ffmpeg
