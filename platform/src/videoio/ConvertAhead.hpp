// Frames converted to BGR on threads of their own while their reader decodes the next ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "kvo/image/FramePool.hpp"
#include "kvo/image/Mat.hpp"
#include "videoio/BgrConverter.hpp"
#include "videoio/FrameCopier.hpp"

namespace kvo::ffmpeg {

// Converts frames on `threads` threads, each taking whole frames in turn, so
// the decoding on the reader's thread goes on while earlier frames convert.
// Up to threads + 1 frames are under way, so the reader finds the oldest one
// done without waiting as long as the conversions keep up with the decoding,
// and a converting thread finds work queued when it ends a frame. Images come
// out in the order their frames went in. Every member is called on the
// reader's thread.
class ConvertAhead {
public:
    // `threads` at least 1; `source` names the input in errors. Throws
    // std::system_error when a thread cannot start; std::bad_alloc.
    ConvertAhead(int threads, std::string source);
    // Lets the conversions under way end, drops their images, ends the threads.
    ~ConvertAhead();

    ConvertAhead(const ConvertAhead&) = delete;
    ConvertAhead& operator=(const ConvertAhead&) = delete;

    // Frames started and not yet finished.
    std::size_t underWay() const { return underWay_; }
    bool full() const { return underWay_ == slots_.size(); }
    // Queues the frame, which is left blank, with its time in `ticks`: its
    // pixels are copied (FrameCopier) where they can be, its buffers taken
    // over where not. Only when not full(). Throws std::bad_alloc, the frame
    // then left as it was.
    void start(AVFrame& frame, std::int64_t ticks);
    // Waits for the oldest frame started and returns its image and its
    // `ticks`; rethrows what its conversion threw (kvo::Exception,
    // std::bad_alloc). Only when underWay() > 0.
    Mat finish(std::int64_t& ticks);

private:
    struct Slot {
        AVFrame* frame = nullptr;  // belongs to the converting thread from start() until `done`
        std::int64_t ticks = 0;
        Mat image;
        std::exception_ptr error;
        bool done = false;
    };

    void run(BgrConverter& converter) noexcept;
    void stopThreads() noexcept;

    const std::string source_;
    FramePool frames_;
    FrameCopier copier_;
    std::vector<Slot> slots_;                                // a ring: the oldest under way at `oldest_`
    std::vector<std::unique_ptr<BgrConverter>> converters_;  // one a thread
    std::size_t oldest_ = 0;                                 // the reader's
    std::size_t underWay_ = 0;                               // the reader's

    std::mutex mutex_;
    std::condition_variable work_;  // for the converting threads
    std::condition_variable done_;  // for the reader
    std::size_t nextToConvert_ = 0;
    std::size_t queued_ = 0;  // started and taken by no thread yet
    std::size_t idle_ = 0;    // threads waiting for work
    bool readerWaits_ = false;
    bool quit_ = false;

    std::vector<std::thread> threads_;  // last, so they start after everything they use
};

}  // namespace kvo::ffmpeg
