// Frames converted to BGR on threads of their own while their reader decodes the next ones.
#include "videoio/ConvertAhead.hpp"

#include <new>
#include <utility>

#include "kvo/core/chargedThread.hpp"

namespace kvo::ffmpeg {

ConvertAhead::ConvertAhead(int threads, std::string source)
    : source_(std::move(source)), slots_(static_cast<std::size_t>(threads < 1 ? 1 : threads) + 1) {
    try {
        for (auto& slot : slots_) {
            slot.frame = av_frame_alloc();
            if (!slot.frame) throw std::bad_alloc();
        }
        for (std::size_t i = 1; i < slots_.size(); ++i) converters_.push_back(std::make_unique<BgrConverter>(frames_));
        threads_.reserve(converters_.size());  // a thread made must never be dropped by a failed growth
        for (auto& converter : converters_) {
            threads_.push_back(chargedThread([this, &converter = *converter] { run(converter); }));
        }
    } catch (...) {
        stopThreads();
        for (auto& slot : slots_) av_frame_free(&slot.frame);
        throw;
    }
}

ConvertAhead::~ConvertAhead() {
    stopThreads();
    for (auto& slot : slots_) av_frame_free(&slot.frame);
}

void ConvertAhead::stopThreads() noexcept {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

void ConvertAhead::start(AVFrame& frame, std::int64_t ticks) {
    // No thread touches a slot between finish() and the next start() on it.
    Slot& slot = slots_[(oldest_ + underWay_) % slots_.size()];
    if (kStreamingStores && copier_.copy(frame, *slot.frame)) {
        av_frame_unref(&frame);
    } else {
        av_frame_move_ref(slot.frame, &frame);
    }
    slot.ticks = ticks;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        ++queued_;
        wake = idle_ > 0;
    }
    ++underWay_;
    // A thread that is busy takes the frame when it ends its own: no wake-up needed.
    if (wake) work_.notify_one();
}

Mat ConvertAhead::finish(std::int64_t& ticks) {
    Slot& slot = slots_[oldest_];
    std::unique_lock lock(mutex_);
    if (!slot.done) {
        readerWaits_ = true;
        done_.wait(lock, [&] { return slot.done; });
        readerWaits_ = false;
    }
    slot.done = false;
    Mat image = std::move(slot.image);
    std::exception_ptr error = std::exchange(slot.error, nullptr);
    lock.unlock();
    ticks = slot.ticks;
    oldest_ = (oldest_ + 1) % slots_.size();
    --underWay_;
    if (error) std::rethrow_exception(error);
    return image;
}

void ConvertAhead::run(BgrConverter& converter) noexcept {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        work_.wait(lock, [this] { return quit_ || queued_ > 0; });
        --idle_;
        if (quit_) return;
        Slot& slot = slots_[nextToConvert_];
        nextToConvert_ = (nextToConvert_ + 1) % slots_.size();
        --queued_;
        lock.unlock();
        Mat image;
        std::exception_ptr error;
        try {
            image = converter.convert(*slot.frame, source_);
        } catch (...) {
            error = std::current_exception();
        }
        // The decoder's buffer goes back as soon as possible, to be decoded into again.
        av_frame_unref(slot.frame);
        lock.lock();
        slot.image = std::move(image);
        slot.error = error;
        slot.done = true;
        if (readerWaits_) {
            lock.unlock();
            done_.notify_one();
            lock.lock();
        }
    }
}

}  // namespace kvo::ffmpeg
