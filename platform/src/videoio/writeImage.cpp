// Encoding images as JPEG files, written beside and renamed into place.
#include "kvo/videoio/writeImage.hpp"

#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "kvo/core/Exception.hpp"
#include "kvo/core/freshFile.hpp"

namespace kvo::ffmpeg {

namespace {

// Lets a std::unique_ptr own the library's untyped compressor handle, so tjDestroy runs when the
// thread's compressor goes away.
struct CompressorDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
// The output buffer that tjCompress2 allocates belongs to the library, so it is released with
// tjFree rather than delete.
struct BufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

[[noreturn]] void failWriting(const std::string& path, const std::string& why) {
    throw Exception("cannot write image '" + path + "': " + why);
}

// `path` names the file being written, or is null when only encoding.
[[noreturn]] void fail(const std::string* path, const std::string& why) {
    if (path) failWriting(*path, why);
    throw Exception("cannot encode image: " + why);
}

// One per thread and kept: setting a compressor up costs as much as encoding a small crop.
void* threadCompressor(const std::string* path) {
    // Built on this thread's first call and destroyed when the thread ends. The null check runs on
    // every call, because a failed tjInitCompress leaves the pointer null.
    thread_local const std::unique_ptr<void, CompressorDeleter> compressor(tjInitCompress());
    if (!compressor) fail(path, tjGetErrorStr2(nullptr));
    return compressor.get();
}

// The reason of a failure, or empty.
std::string writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        // A signal that arrives before anything is written is not a failure, so the same write is
        // tried again.
        if (written < 0 && errno == EINTR) continue;
        // A zero-byte write also ends the loop, so it cannot spin forever.
        if (written <= 0) return std::strerror(errno);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

ImageFileBytes encode(const Mat& image, int quality, int type, const std::string* path) {
    // The checks run in this order, so an unknown type is reported even when the image is also
    // empty.
    if (type != kImageJpeg) fail(path, "unknown image file type " + std::to_string(type));
    if (image.empty()) fail(path, "the image is empty");
    if (quality < 1 || quality > 100) fail(path, "quality " + std::to_string(quality) + " is not in 1..100");

    void* const compressor = threadCompressor(path);
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    // The row step is passed as the pitch, so padded rows are read correctly. Pixels are taken as
    // 3-byte BGR, and chroma is subsampled 4:2:0.
    const int rc = tjCompress2(compressor, image.data(), image.cols(), static_cast<int>(image.step()), image.rows(),
                               TJPF_BGR, &jpeg, &jpegSize, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
    // Ownership is taken before rc is checked. Otherwise, when fail throws, the library's buffer
    // would never be freed.
    const std::unique_ptr<unsigned char, BufferDeleter> owned(jpeg);
    if (rc != 0) fail(path, tjGetErrorStr2(compressor));
    return ImageFileBytes(owned.get(), owned.get() + jpegSize);
}

}  // namespace

// With a null path, every failure reads "cannot encode image" and names no file.
ImageFileBytes encodeImage(const Mat& image, int quality, int type) { return encode(image, quality, type, nullptr); }

void writeImageFile(const std::string& path, const ImageFileBytes& bytes) {
    std::string temporary;
    const int fd = createFreshBeside(path, temporary);
    if (fd < 0) failWriting(path, std::strerror(errno));
    std::string why = writeAll(fd, bytes.data(), bytes.size());
    // Each step runs only while why is empty, so the first failure is the one reported. fchmod
    // sets 0644 regardless of the umask.
    if (why.empty() && ::fchmod(fd, 0644) != 0) why = std::strerror(errno);
    // close runs even after a failed write, so the descriptor is not leaked.
    if (::close(fd) != 0 && why.empty()) why = std::strerror(errno);
    // The rename comes last, so path is only ever replaced by a complete file.
    if (why.empty() && std::rename(temporary.c_str(), path.c_str()) != 0) why = std::strerror(errno);
    if (!why.empty()) {
        ::unlink(temporary.c_str());
        failWriting(path, why);
    }
}

void writeImage(const std::string& path, const Mat& image, int quality, int type) {
    // Encoding finishes before any file is created, so a bad image leaves nothing on disk.
    writeImageFile(path, encode(image, quality, type, &path));
}

}  // namespace kvo::ffmpeg
