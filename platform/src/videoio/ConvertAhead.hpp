// A frame converted to BGR on a thread of its own while its reader decodes the next one.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "kvo/image/Mat.hpp"
#include "videoio/BgrConverter.hpp"

namespace kvo::ffmpeg {

// One conversion at a time on a thread of its own, so the decoding of frame
// n + 1 on the reader's thread overlaps the conversion of frame n. Every
// member is called on the reader's thread.
class ConvertAhead {
public:
    // `sliceThreads` as BgrConverter's; `source` names the input in errors.
    // Throws std::system_error when the thread cannot start; std::bad_alloc.
    ConvertAhead(int sliceThreads, std::string source);
    // Lets a conversion under way end, then ends the thread.
    ~ConvertAhead();

    ConvertAhead(const ConvertAhead&) = delete;
    ConvertAhead& operator=(const ConvertAhead&) = delete;

    // Whether a frame was started and not yet finished.
    bool busy() const { return busy_; }
    // Takes the frame's buffers over (`frame` is left blank) and starts
    // converting them. Only when not busy().
    void start(AVFrame& frame);
    // Waits for the frame started last and returns its image; rethrows what
    // its conversion threw (kvo::Exception, std::bad_alloc). Only when busy().
    Mat finish();

private:
    void run() noexcept;

    const std::string source_;
    BgrConverter converter_;  // used on the thread only
    AVFrame* pending_;        // the frame being converted; its buffers belong to the thread while `queued_`
    bool busy_ = false;       // the reader's view

    std::mutex mutex_;
    std::condition_variable changed_;
    bool queued_ = false;
    bool done_ = false;
    bool quit_ = false;
    Mat result_;
    std::exception_ptr error_;

    std::thread thread_;  // last, so it starts after everything it uses
};

}  // namespace kvo::ffmpeg
