// A frame converted to BGR on a thread of its own while its reader decodes the next one.
#include "videoio/ConvertAhead.hpp"

#include <new>
#include <utility>

namespace kvo::ffmpeg {

ConvertAhead::ConvertAhead(int sliceThreads, std::string source)
    : source_(std::move(source)), converter_(sliceThreads), pending_(av_frame_alloc()) {
    if (!pending_) throw std::bad_alloc();
    try {
        thread_ = std::thread(&ConvertAhead::run, this);
    } catch (...) {
        av_frame_free(&pending_);
        throw;
    }
}

ConvertAhead::~ConvertAhead() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
    av_frame_free(&pending_);
}

void ConvertAhead::start(AVFrame& frame) {
    {
        std::lock_guard lock(mutex_);
        av_frame_move_ref(pending_, &frame);
        queued_ = true;
        done_ = false;
    }
    busy_ = true;
    changed_.notify_all();
}

Mat ConvertAhead::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    busy_ = false;
    done_ = false;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(result_);
}

void ConvertAhead::run() noexcept {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return quit_ || queued_; });
        if (quit_) return;
        lock.unlock();
        Mat image;
        std::exception_ptr error;
        try {
            image = converter_.convert(*pending_, source_);
        } catch (...) {
            error = std::current_exception();
        }
        av_frame_unref(pending_);
        lock.lock();
        queued_ = false;
        done_ = true;
        result_ = std::move(image);
        error_ = error;
        lock.unlock();
        changed_.notify_all();
        lock.lock();
    }
}

}  // namespace kvo::ffmpeg
