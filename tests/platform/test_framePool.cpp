// Frame buffers used again: never while an image holds them, bounded while idle, safe across threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "kvo/image/FramePool.hpp"

namespace {

void fill(const kvo::Mat& image, std::uint8_t value) {
    for (int r = 0; r < image.rows(); ++r) std::fill_n(image.ptr(r), image.cols() * image.channels(), value);
}

bool allEqual(const kvo::Mat& image, std::uint8_t value) {
    for (int r = 0; r < image.rows(); ++r) {
        for (int i = 0; i < image.cols() * image.channels(); ++i) {
            if (image.ptr(r)[i] != value) return false;
        }
    }
    return true;
}

}  // namespace

TEST(FramePool, ABufferReturnsOnlyWhenItsLastImageLetsGo) {
    kvo::FramePool pool;
    kvo::Mat first = pool.take(4, 6);
    ASSERT_EQ(first.rows(), 4);
    ASSERT_EQ(first.cols(), 6);
    std::uint8_t* const buffer = first.data();
    kvo::Mat holder = first;  // a reader still holds the frame
    first = kvo::Mat();
    EXPECT_EQ(pool.idle(), 0u);
    const kvo::Mat second = pool.take(4, 6);
    EXPECT_NE(second.data(), buffer);

    holder = kvo::Mat();
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_EQ(pool.take(4, 6).data(), buffer);

    EXPECT_TRUE(pool.take(0, 5).empty());
    EXPECT_THROW(pool.take(-1, 5), kvo::Exception);
}

TEST(FramePool, KeepsFewIdleBuffersAndOnlyOfTheCurrentSize) {
    kvo::FramePool pool(2);
    {
        std::vector<kvo::Mat> frames;
        for (int i = 0; i < 5; ++i) frames.push_back(pool.take(8, 8));
    }
    EXPECT_EQ(pool.idle(), 2u);

    kvo::Mat small = pool.take(8, 8);
    const kvo::Mat large = pool.take(16, 16);  // the size changed: idle buffers of the old one go
    EXPECT_EQ(pool.idle(), 0u);
    small = kvo::Mat();  // nor does one of the old size come back
    EXPECT_EQ(pool.idle(), 0u);
}

TEST(FramePool, ImagesOutliveThePool) {
    std::optional<kvo::FramePool> pool(std::in_place);
    const kvo::Mat image = pool->take(3, 3);
    pool.reset();
    fill(image, 7);
    EXPECT_TRUE(allEqual(image, 7));
}

// A source stamps each frame with its number while a reader on another thread
// holds a few and checks them when it lets go: a buffer handed out again
// while held would show a later number.
TEST(FramePool, FramesHeldOnAnotherThreadAreNeverOverwritten) {
    constexpr int kFrames = 400;
    constexpr std::size_t kHeld = 3;
    kvo::FramePool pool(2);
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<int, kvo::Mat>> queue;
    std::atomic<int> wrong{0};

    std::thread reader([&] {
        std::deque<std::pair<int, kvo::Mat>> held;
        for (int received = 0; received < kFrames; ++received) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !queue.empty(); });
            held.push_back(std::move(queue.front()));
            queue.pop_front();
            lock.unlock();
            changed.notify_all();
            if (held.size() > kHeld) {
                if (!allEqual(held.front().second, static_cast<std::uint8_t>(held.front().first))) ++wrong;
                held.pop_front();
            }
        }
        for (const auto& [number, image] : held) {
            if (!allEqual(image, static_cast<std::uint8_t>(number))) ++wrong;
        }
    });
    for (int number = 0; number < kFrames; ++number) {
        kvo::Mat frame = pool.take(16, 24);
        fill(frame, static_cast<std::uint8_t>(number));
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queue.size() < 2; });
        queue.emplace_back(number, std::move(frame));
        lock.unlock();
        changed.notify_all();
    }
    reader.join();
    EXPECT_EQ(wrong, 0);
}
