// The pipeline engine running real graphs: the video source over generated
// videos, input-driven pipelines, stops from other threads, failures and
// sub-pipelines.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/Pipeline.hpp"
#include "kvo/videoio/writeImage.hpp"
#include "tests/platform/engineTestNodes.h"
#include "tests/support/HangGuard.h"
#include "tests/support/TestMedia.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using IntList = std::vector<std::int32_t>;

namespace {

// Each generated clip has 10 frames at 25 frames per second, so frame i is stamped i/25 and the
// clip lasts 0.4 s.
constexpr int kFrames = 10;
constexpr int kFps = 25;

// A pipeline file of a VideoSource over ${VIDEO_IN}, its frames measured by TestFrameInfo.
const char* const kSourcePipeline = R"(
parameters:
  VIDEO_IN: ~
  targetRate: "0"
  loop: "false"
  stream: "false"
nodes:
  - name: source
    type: VideoSource
    outputs: { image: oneVideoFrame, timestamp: oneFrameTimestamp }
    options: { path: "${VIDEO_IN}", targetRate: "${targetRate}", loop: "${loop}", stream: "${stream}" }
  - name: info
    type: TestFrameInfo
    inputs: { image: oneVideoFrame }
    outputs: { size: frameSize, mean: frameMean }
)";

// Both clips and any files the tests write live in one temporary folder that is made once for the
// suite and removed after it.
class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the folder name keeps concurrent runs of this suite from sharing or
        // removing each other's files.
        dir_ = fs::temp_directory_path() / ("vexa_engine_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        for (const char* container : {"avi", "mp4"}) {
            // Both containers get the same 64 by 48 content, so every video test can run over
            // either and expect the same frames.
            vexa::test::makeTestVideo(video(container), kFrames, 64, 48, kFps);
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string video(const std::string& container) { return (dir_ / ("clip." + container)).string(); }

    // Writes text to a file in the suite folder and returns the full path, for inputs the source
    // must refuse.
    static std::string write(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    // Parameters not given keep the defaults declared in kSourcePipeline: targetRate 0, no loop
    // and no stream. Each named output is exposed with queue size 0.
    static kvo::PipelineConfig sourceConfig(const std::map<std::string, std::string>& parameters,
                                            const std::vector<std::string>& outputs) {
        kvo::PipelineConfig config = kvo::PipelineConfig::parse(kSourcePipeline, "source pipeline");
        config.applyParameters(parameters);
        for (const auto& output : outputs) config.exposeOutputStream(output, 0);
        return config;
    }

    // Values read from `output` until its end.
    static int countValues(kvo::Pipeline& pipeline, const std::string& output) {
        // Any failure other than the end of the output propagates to the test instead of ending
        // the count.
        int count = 0;
        try {
            while (true) {
                pipeline.getRawOutputObject(output);
                ++count;
            }
        } catch (const kvo::Pipeline::OutputEof&) {
        }
        return count;
    }

    // The timestamps of every frame until the end of the output.
    static std::vector<kvo::Rational> timestamps(kvo::Pipeline& pipeline) {
        std::vector<kvo::Rational> stamps;
        try {
            while (true) stamps.push_back(pipeline.readOutput<kvo::Rational>("oneFrameTimestamp"));
        } catch (const kvo::Pipeline::OutputEof&) {
        }
        return stamps;
    }

    static inline fs::path dir_;
};

// Compares by cross-multiplying, so equal values in different terms match: 14/50 against frame 7
// of 25 gives 14*25 = 350 = 7*50. A denominator of zero or below never matches.
bool sameTime(const kvo::Rational& a, std::int64_t num, std::int64_t den) {
    return a.denominator > 0 && a.numerator * den == num * a.denominator;
}

// Reads three values per pixel on each row, so it is the mean over all channels of an image with
// three interleaved channels.
double meanOf(const kvo::Mat& image) {
    double sum = 0;
    for (int r = 0; r < image.rows(); ++r) {
        for (int c = 0; c < image.cols() * 3; ++c) sum += image.ptr(r)[c];
    }
    return sum / (image.rows() * image.cols() * 3.0);
}

}  // namespace

TEST_F(Engine, SourceGivesEveryFrameWithItsExactTimeThenEof) {
    for (const char* container : {"avi", "mp4"}) {
        SCOPED_TRACE(container);
        kvo::Pipeline pipeline(sourceConfig({{"VIDEO_IN", video(container)}},
                                            {"oneVideoFrame", "oneFrameTimestamp", "frameSize", "frameMean"}),
                               true);
        pipeline.start();
        double previousMean = -1;
        for (int i = 0; i < kFrames; ++i) {
            // Read in an order other than the exposure order: the values still belong together.
            const float mean = pipeline.readOutput<std::vector<float>>("frameMean").at(0);
            const kvo::Rational stamp = pipeline.readOutput<kvo::Rational>("oneFrameTimestamp");
            const kvo::Mat image = pipeline.readOutput<kvo::Mat>("oneVideoFrame");
            const IntList size = pipeline.readOutput<IntList>("frameSize");
            // Frame i must be stamped at exactly i/25 s, whatever terms the Rational is in.
            EXPECT_TRUE(sameTime(stamp, i, kFps)) << i << ": " << stamp.numerator << "/" << stamp.denominator;
            ASSERT_EQ(image.rows(), 48);
            ASSERT_EQ(image.cols(), 64);
            // frameSize lists rows before columns: 48, then 64.
            EXPECT_EQ(size, (IntList{48, 64}));
            // TestFrameInfo's mean must agree with the one computed here from the very frame read
            // alongside it, which shows the four outputs stay paired.
            EXPECT_NEAR(mean, meanOf(image), 1e-3) << i;
            EXPECT_GT(mean, previousMean + 5) << i;  // the generated frames brighten frame by frame
            previousMean = mean;
        }
        // After the last frame every exposed output reports its end, not only the first one read.
        for (const char* output : {"frameMean", "oneVideoFrame", "oneFrameTimestamp", "frameSize"}) {
            EXPECT_THROW(pipeline.getRawOutputObject(output), kvo::Pipeline::OutputEof) << output;
        }
        pipeline.wait();
    }
    // With the container's own time base 1/25 the rationals are exactly frame/25.
    kvo::Pipeline avi(sourceConfig({{"VIDEO_IN", video("avi")}}, {"oneFrameTimestamp"}), true);
    avi.start();
    const std::vector<kvo::Rational> stamps = timestamps(avi);
    ASSERT_EQ(stamps.size(), static_cast<std::size_t>(kFrames));
    // Unlike sameTime, this exact comparison also requires the terms 7 and 25 themselves, not just
    // an equal value.
    EXPECT_EQ(stamps[7], (kvo::Rational{7, 25}));
}

TEST_F(Engine, SourceThinsFramesToTheTargetRateAndReadsStillImages) {
    const std::string still = (dir_ / "still.jpg").string();
    kvo::ffmpeg::writeImage(still, kvo::Mat(30, 40), 90, 0);
    const struct {
        std::string path;
        std::string rate;
        // The expected stamps, in 1/25 s, reached by keeping only the frames the target rate
        // allows.
        std::vector<std::int64_t> frames;  // in 1/25 s
    } cases[] = {
        {video("avi"), "0", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {video("avi"), "5", {0, 5}},
        {video("mp4"), "12.5", {0, 2, 4, 6, 8}},
        {video("avi"), "100", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {still, "0", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " at " + c.rate);
        kvo::Pipeline pipeline(sourceConfig({{"VIDEO_IN", c.path}, {"targetRate", c.rate}}, {"oneFrameTimestamp"}),
                               true);
        pipeline.start();
        const std::vector<kvo::Rational> stamps = timestamps(pipeline);
        ASSERT_EQ(stamps.size(), c.frames.size());
        for (std::size_t i = 0; i < stamps.size(); ++i) EXPECT_TRUE(sameTime(stamps[i], c.frames[i], kFps)) << i;
        pipeline.wait();
    }
}

TEST_F(Engine, LoopingSourceRestartsWithTimeGoingOnUntilStopped) {
    kvo::Pipeline pipeline(sourceConfig({{"VIDEO_IN", video("avi")}, {"loop", "true"}}, {"oneFrameTimestamp"}), true);
    pipeline.start();
    // 32 reads cross three loops; time keeps rising across each restart, so the first frame of the
    // second pass is 10/25, not 0.
    for (int i = 0; i < 3 * kFrames + 2; ++i) {
        EXPECT_EQ(pipeline.readOutput<kvo::Rational>("oneFrameTimestamp"), (kvo::Rational{i, 25})) << i;
    }
    // The engine is now held up by the full queue; a stop from another thread ends it.
    auto waiter = std::async(std::launch::async, [&] { pipeline.wait(); });
    // 50 ms without wait returning shows that a looping source does not end on its own.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    std::thread([&] { pipeline.gracefulStop(); }).join();
    // A graceful stop is no failure, so wait returns normally.
    waiter.get();
    EXPECT_THROW(pipeline.getRawOutputObject("oneFrameTimestamp"), kvo::Pipeline::OutputEof);
}

TEST_F(Engine, UnreadableVideosFailWaitAndReads) {
    const std::string garbage = write("garbage.mp4", "this is not a video");
    // A playlist naming a readable clip: formats that open further files are refused.
    const std::string playlist = write("list.ffconcat", "ffconcat version 1.0\nfile clip.avi\n");
    const struct {
        std::string path;
        std::string stream;
        std::string problem;
    } cases[] = {
        {(dir_ / "missing.avi").string(), "false", "missing.avi"},
        {garbage, "false", "garbage.mp4"},
        {playlist, "false", "list.ffconcat"},
        {"http://127.0.0.1:9/clip.mp4", "false", "clip.mp4"},  // a file input takes no other protocol
        {"file://" + video("avi"), "true", "must start with one of"},
        {"ftp://127.0.0.1:9/clip.mp4", "true", "must start with one of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        kvo::Pipeline pipeline(sourceConfig({{"VIDEO_IN", c.path}, {"stream", c.stream}}, {"oneVideoFrame"}), true);
        pipeline.start();
        try {
            pipeline.getRawOutputObject("oneVideoFrame");
            ADD_FAILURE() << "read a frame";
            pipeline.gracefulStop();  // so that the wait below ends
        } catch (const kvo::Pipeline::OutputEof&) {
            ADD_FAILURE() << "end of output instead of a failure";
        } catch (const kvo::Exception& e) {
            // Failures read from an output name the failing node and its type before the cause.
            EXPECT_THAT(e.what(), HasSubstr("node 'source' (VideoSource)"));
            EXPECT_THAT(e.what(), HasSubstr(c.problem));
        }
        try {
            // wait rethrows the same failure the read reported.
            pipeline.wait();
            ADD_FAILURE() << "wait returned";
        } catch (const kvo::Exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.problem));
        }
    }
}

TEST_F(Engine, FramesAReaderKeepsAreNeverOverwritten) {
    kvo::Pipeline pipeline(sourceConfig({{"VIDEO_IN", video("mp4")}}, {"oneVideoFrame"}), true);
    pipeline.start();
    std::vector<kvo::Mat> kept;
    for (int i = 0; i < kFrames; ++i) kept.push_back(pipeline.readOutput<kvo::Mat>("oneVideoFrame"));
    // All ten frames are held before any is compared, so a reused buffer would show up as equal or
    // darker neighbours.
    pipeline.wait();
    // Later frames go to other buffers while these are held: each still shows its own brightness.
    for (int i = 1; i < kFrames; ++i) EXPECT_GT(meanOf(kept[i]), meanOf(kept[i - 1]) + 5) << i;
}

TEST_F(Engine, PathsThatAreNoRegularFileFailWithoutWaitingOnThem) {
    const fs::path fifo = dir_ / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO and a directory, neither of which is a regular file, must be refused before the
    // source tries to read them.
    for (const fs::path& path : {fifo, dir_}) {
        SCOPED_TRACE(path);
        // The run is on another thread so that an opening blocked on the FIFO shows up as a
        // timeout after kHangGuard instead of hanging the test.
        auto run = std::async(std::launch::async, [&] {
            kvo::Pipeline pipeline(sourceConfig({{"VIDEO_IN", path.string()}}, {"oneVideoFrame"}), true);
            pipeline.start();
            pipeline.wait();
        });
        if (run.wait_for(vexa::test::kHangGuard) == std::future_status::timeout) {
            ADD_FAILURE() << "the source still waits in its opening";
            // A writer that writes and leaves lets the opening and its reads end.
            const int writer = ::open(fifo.c_str(), O_RDWR);
            EXPECT_EQ(::write(writer, "x", 1), 1);
            ::close(writer);
        }
        try {
            run.get();
            ADD_FAILURE() << "wait returned";
        } catch (const kvo::Exception& e) {
            // Both paths must fail with this message from wait, not end quietly.
            EXPECT_THAT(e.what(), HasSubstr("not a regular file"));
        }
    }
}

TEST_F(Engine, AStopEndsAStreamThatIsStillOpening) {
    // The kernel accepts the connection; nobody ever sends, so the probe waits for data.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The value-initialised address has port 0, so bind takes a free port, which getsockname then
    // reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    kvo::Pipeline pipeline(sourceConfig({{"VIDEO_IN", url}, {"stream", "true"}}, {"oneVideoFrame"}), true);
    pipeline.start();
    // The pause lets the source reach its opening and block there before the stop.
    std::this_thread::sleep_for(300ms);
    pipeline.gracefulStop();
    auto waiter = std::async(std::launch::async, [&] { pipeline.wait(); });
    // The result is kept and checked only after the listener is closed, so a failed check cannot
    // leave the connection waiting.
    const auto status = waiter.wait_for(vexa::test::kHangGuard);
    ::close(listener);  // ends a connection still waiting, so the test cannot hang
    ASSERT_EQ(status, std::future_status::ready);
    waiter.get();  // a stop is no failure
    // After the stop the output reports its end and holds no frame.
    EXPECT_THROW(pipeline.getRawOutputObject("oneVideoFrame"), kvo::Pipeline::OutputEof);
}

TEST_F(Engine, NodeFailureComesAfterTheValuesMadeBeforeIt) {
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(R"(
nodes:
  - name: counter
    type: TestCounter
    outputs: { value: v }
    options: { failAt: "3" }
  - { name: add, type: TestAdd, inputs: { in: v }, outputs: { out: w }, options: { add: "100" } }
)",
                                                            "failing");
    config.exposeOutputStream("v", 0);
    config.exposeOutputStream("w", 0);
    kvo::Pipeline pipeline(config, false);
    pipeline.start();
    // The three values made before the failure at 3 come through first, with w (v plus 100) read
    // before v.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pipeline.readOutput<IntList>("w"), IntList{100 + i});
        EXPECT_EQ(pipeline.readOutput<IntList>("v"), IntList{i});
    }
    // The failure is reported again on a second read; reading does not consume it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            pipeline.getRawOutputObject("v");
            ADD_FAILURE() << "read a value after the failure";
        } catch (const kvo::Pipeline::OutputEof&) {
            ADD_FAILURE() << "end of output instead of the failure";
        } catch (const kvo::Exception& e) {
            EXPECT_THAT(e.what(), HasSubstr("node 'counter' (TestCounter): counter broke at 3"));
        }
    }
    // wait reports the node's failure too.
    EXPECT_THROW(pipeline.wait(), kvo::Exception);
    pipeline.gracefulStop();  // a job stopping its failed pipeline still sees the failure from wait
    EXPECT_THROW(pipeline.wait(), kvo::Exception);
}

TEST_F(Engine, InputSetsGiveOneValuePerOutputUntilStopped) {
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(R"(
nodes:
  - { name: pair, type: TestPair, inputs: { a: a, b: b }, outputs: { sum: sum } }
  - { name: add, type: TestAdd, inputs: { in: a }, outputs: { out: a10 }, options: { add: "10" } }
)",
                                                            "pairs");
    config.exposeOutputStream("sum", 0);
    config.exposeOutputStream("a10", 0);
    config.exposeInputStream("a", 0);
    config.exposeInputStream("b", 0);
    kvo::Pipeline pipeline(config, true);
    // Input names come back as exposed: a, then b.
    EXPECT_EQ(pipeline.getInputNames(), (std::vector<std::string>{"a", "b"}));
    pipeline.start();
    // Typed and raw writes mix; each pass pairs the i-th a with the i-th b.
    for (int i = 0; i < 3; ++i) {
        pipeline.writeInput("a", IntList{i});
        pipeline.writeRawInputObject("b", kvo::makeVariant(IntList{100 * i}));
    }
    for (int i = 0; i < 3; ++i) {
        // TestPair adds its inputs, so i plus 100 i gives 101 i, while a, also read by add, gives
        // i plus 10.
        EXPECT_EQ(pipeline.readOutput<IntList>("sum"), IntList{101 * i});
        EXPECT_EQ(pipeline.readOutput<IntList>("a10"), IntList{i + 10});
    }
    // Unknown stream names and a null raw object are errors, not ends of input or output.
    EXPECT_THROW(pipeline.writeInput("nope", IntList{1}), kvo::Exception);
    EXPECT_THROW(pipeline.readOutput<IntList>("nope"), kvo::Exception);
    EXPECT_THROW(pipeline.writeRawInputObject("a", nullptr), kvo::Exception);

    // A typed read of the wrong type is an error, not the end of the output.
    pipeline.writeInput("a", IntList{1});
    pipeline.writeInput("b", IntList{2});
    try {
        pipeline.readOutput<std::vector<float>>("sum");
        ADD_FAILURE() << "read an int list as floats";
    } catch (const kvo::Pipeline::OutputEof&) {
        ADD_FAILURE() << "end of output";
    } catch (const kvo::Exception&) {
    }

    // Nothing more is written: the reader waits until another thread stops the pipeline.
    auto reader = std::async(std::launch::async, [&] { (void)pipeline.readOutput<IntList>("sum"); });
    // The pause lets the reader block on the empty output before the stop arrives.
    std::this_thread::sleep_for(20ms);
    auto stopper = std::async(std::launch::async, [&] { pipeline.gracefulStop(); });
    // The blocked reader wakes with the end of the output.
    EXPECT_THROW(reader.get(), kvo::Pipeline::OutputEof);
    stopper.get();
    pipeline.fastStop();  // idempotent, and both kinds mix
    pipeline.wait();
    // Once the run has ended, writes report the end of the input and reads the end of the output.
    EXPECT_THROW(pipeline.writeInput("a", IntList{1}), kvo::Pipeline::InputEof);
    EXPECT_THROW(pipeline.readOutput<IntList>("a10"), kvo::Pipeline::OutputEof);
}

TEST_F(Engine, AFullOutputHoldsTheEngineBack) {
    kvo::PipelineConfig config =
        kvo::PipelineConfig::parse("nodes:\n  - { type: TestCounter, outputs: { value: v } }\n", "endless");
    // Queue size 2 for the exposed output, so an unread endless counter can get only a small
    // number of passes ahead.
    config.exposeOutputStream("v", 2);
    const int before = vexa::test::testCounterPasses;
    {
        kvo::Pipeline pipeline(config, false);
        pipeline.start();
        std::this_thread::sleep_for(100ms);
        // Two values queued, a third made and waiting for room.
        EXPECT_LE(vexa::test::testCounterPasses - before, 3);
        // Twenty values arrive in order from 0, so holding the engine back loses none.
        for (int i = 0; i < 20; ++i) ASSERT_EQ(pipeline.readOutput<IntList>("v"), IntList{i});
    }  // the destructor stops the engine held up by the full queue and joins it
}

TEST_F(Engine, PipelinesRefuseMisuseOfTheirLifecycle) {
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(
        "nodes:\n  - { type: TestCounter, outputs: { value: v }, options: { count: '2' } }\n", "two");
    config.exposeOutputStream("v", 0);
    kvo::Pipeline pipeline(config, false);
    // Waiting before start throws instead of blocking.
    EXPECT_THROW(pipeline.wait(), kvo::Exception);  // never started: it would wait for ever
    pipeline.start();
    // A second start throws, and the run already started goes on to give its 2 values.
    EXPECT_THROW(pipeline.start(), kvo::Exception);
    EXPECT_EQ(countValues(pipeline, "v"), 2);
    pipeline.wait();

    kvo::Pipeline stoppedFirst(config, false);
    // A stop before start leaves nothing to run, so the output is at its end from the outset.
    stoppedFirst.gracefulStop();
    stoppedFirst.start();  // nothing runs
    stoppedFirst.wait();
    EXPECT_THROW(stoppedFirst.getRawOutputObject("v"), kvo::Pipeline::OutputEof);
}

TEST_F(Engine, ConstructionRefusesGraphsThatCannotRun) {
    const struct {
        const char* nodes;
        const char* output;
        const char* problem;
    } cases[] = {
        {"- { name: x, type: NoSuchNode }", "v", "unknown node type 'NoSuchNode'"},
        {"- { name: c, type: TestCounter, outputs: { wrong: v } }", "v", "no output port 'wrong'"},
        {"- { name: a, type: TestAdd, outputs: { out: v } }", "v", "input port 'in' is not bound"},
        {"- { name: a, type: TestAdd, inputs: { in: nobody }, outputs: { out: v } }", "v",
         "stream 'nobody' read by node 'a' has no producer"},
        {"- { name: c, type: TestCounter, outputs: { value: v } }\n"
         "- { name: d, type: TestCounter, outputs: { value: v } }",
         "v", "stream 'v' is written by node 'c' and by node 'd'"},
        // One node binding two outputs to one stream, alone and after another node.
        {"- { name: s, type: VideoSource, outputs: { image: v, timestamp: v }, options: { path: x } }", "v",
         "stream 'v' is written twice by node 's' (outputs 'image' and 'timestamp')"},
        {"- { name: c, type: TestCounter, outputs: { value: n } }\n"
         "- { name: s, type: VideoSource, outputs: { image: v, timestamp: v }, options: { path: x } }",
         "v", "stream 'v' is written twice by node 's' (outputs 'image' and 'timestamp')"},
        {"- { name: a, type: TestAdd, inputs: { in: w }, outputs: { out: v } }\n"
         "- { name: b, type: TestAdd, inputs: { in: v }, outputs: { out: w } }",
         "v", "'a', 'b' read each other's outputs in a cycle"},
        {"- { name: c, type: TestCounter, outputs: { value: v } }", "elsewhere",
         "exposed output stream 'elsewhere' is not produced"},
        {"- { name: c, type: TestCounter, outputs: { value: '-' } }", "v", "exposed output stream 'v'"},
        {"- { name: c, type: TestCounter, outputs: { value: v }, options: { count: ten } }", "v",
         "node 'c' (TestCounter): option 'count': malformed integer 'ten'"},
        {"- { name: c, type: TestCounter, outputs: { value: v }, options: { colour: red } }", "v",
         "no option 'colour'"},
        {"- { name: s, type: VideoSource, outputs: { image: v } }", "v", "option 'path' must be set"},
        {"- { name: s, type: VideoSource, outputs: { image: v }, options: { path: x, targetRate: '-1' } }", "v",
         "targetRate' is negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes);
        kvo::PipelineConfig config = kvo::PipelineConfig::parse(std::string("nodes:\n") + c.nodes + "\n", "bad graph");
        // The exposure is added before building so that checks on exposed streams take part.
        config.exposeOutputStream(c.output, 0);
        try {
            kvo::Pipeline pipeline(config, false);
            ADD_FAILURE() << "built";
        } catch (const kvo::Exception& e) {
            // Each message starts with the name given to parse.
            EXPECT_THAT(e.what(), HasSubstr("pipeline bad graph: "));
            EXPECT_THAT(e.what(), HasSubstr(c.problem));
        }
    }
}

TEST_F(Engine, DefinitionFilesOnTheSearchPathExpandAsSubpipelines) {
    const fs::path folder = dir_ / "definitions";
    fs::create_directories(folder);
    // Two nodes joined by an inner stream that each use must keep to itself.
    std::ofstream(folder / "AddTwice.yaml") << R"(
parameters:
  step: "1"
nodes:
  - { name: first, type: TestAdd, inputs: { in: "${in}" }, outputs: { out: middle }, options: { add: "${step}" } }
  - { name: second, type: TestAdd, inputs: { in: middle }, outputs: { out: "${out}" }, options: { add: "${step}" } }
)";
    // big adds its step of 10 twice, so v becomes v plus 20; small keeps the default step of 1, so
    // r becomes r plus 2, that is v plus 22.
    const char* const main = R"(
nodes:
  - { name: count, type: TestCounter, outputs: { value: v }, options: { count: "3" } }
  - { name: big, type: AddTwice, inputs: { in: v }, outputs: { out: r }, options: { step: "10" } }
  - { name: small, type: AddTwice, inputs: { in: r }, outputs: { out: r2 } }
)";
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(main, "main");
    config.exposeOutputStream("r", 0);
    config.exposeOutputStream("r2", 0);
    // Without a search path the type AddTwice is unknown.
    EXPECT_THROW(kvo::Pipeline(config, true), kvo::Exception);  // not on the search path yet

    // A search folder that does not exist comes first and is passed over, so AddTwice is found in
    // the second folder.
    config.addSearchPath(kvo::NodeLanguage::Definition, (dir_ / "elsewhere").string());
    config.addSearchPath(kvo::NodeLanguage::Definition, folder.string());
    kvo::Pipeline pipeline(config, true);
    pipeline.start();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pipeline.readOutput<IntList>("r"), IntList{i + 20});
        EXPECT_EQ(pipeline.readOutput<IntList>("r2"), IntList{i + 22});
    }
    // The end of the counter after 3 values reaches through both sub-pipelines to r.
    EXPECT_THROW(pipeline.getRawOutputObject("r"), kvo::Pipeline::OutputEof);
    pipeline.wait();

    // A binding the sub-pipeline does not declare is refused.
    kvo::PipelineConfig wrong = kvo::PipelineConfig::parse(
        "nodes:\n  - { name: count, type: TestCounter, outputs: { value: v } }\n"
        "  - { name: big, type: AddTwice, inputs: { in: v }, outputs: { out: r }, options: { steps: '1' } }\n",
        "wrong");
    wrong.addSearchPath(kvo::NodeLanguage::Definition, folder.string());
    try {
        kvo::Pipeline refused(wrong, true);
        ADD_FAILURE() << "built";
    } catch (const kvo::Exception& e) {
        // The sub-pipeline's declared parameters are checked against the option names, so the
        // misspelled steps is refused.
        EXPECT_THAT(e.what(), HasSubstr("sub-pipeline 'AddTwice' has no parameter 'steps'"));
    }
}

TEST_F(Engine, RegisteredSubpipelinesExpandWithTheirDefaults) {
    kvo::PipelineConfig plusFive;
    kvo::NodeConfig add("add", "TestAdd");
    add.connectInput("in", "${in}");
    add.connectOutput("out", "${out}");
    add.setOption("add", "${amount}");
    plusFive.addNode(add);
    plusFive.setDefaultParameter("amount", "5");
    // The default output '-' lets a use that binds no output, like unused below, expand without
    // writing any stream.
    plusFive.setDefaultParameter("out", "-");
    // Registered in the process-wide registry, so the name stays known for the rest of the test
    // run.
    kvo::NodeRegistry::instance().registerSubpipeline("TestPlusFive", plusFive);

    kvo::PipelineConfig config = kvo::PipelineConfig::parse(R"(
nodes:
  - { name: count, type: TestCounter, outputs: { value: v }, options: { count: "2" } }
  - { name: p, type: TestPlusFive, inputs: { in: v }, outputs: { out: r } }
  - { name: unused, type: TestPlusFive, inputs: { in: v } }
)",
                                                            "registered");
    config.exposeOutputStream("r", 0);
    kvo::Pipeline pipeline(config, false);
    pipeline.start();
    // The counter's values 0 and 1 plus the default amount of 5 give 5 and 6.
    EXPECT_EQ(pipeline.readOutput<IntList>("r"), IntList{5});
    EXPECT_EQ(pipeline.readOutput<IntList>("r"), IntList{6});
    pipeline.wait();
}

TEST_F(Engine, CompiledNodeLibrariesLoadFromTheSearchPath) {
    // The type must be unknown before this test, so its presence afterwards is due to the load
    // here.
    EXPECT_FALSE(kvo::NodeRegistry::instance().hasNode("TestPluginTwice"));
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(R"(
nodes:
  - { name: in, type: TestCounter, outputs: { value: v }, options: { count: "2" } }
  - { name: twice, type: TestPluginTwice, inputs: { in: v }, outputs: { out: w } }
)",
                                                            "plugin");
    config.exposeOutputStream("w", 0);
    config.addSearchPath(kvo::NodeLanguage::Compiled, VEXA_TEST_PLUGIN_DIR);
    // Building with false loads nothing from the search path, so the type is still unknown.
    EXPECT_THROW(kvo::Pipeline(config, false), kvo::Exception);  // without loading, the type is unknown

    // Building with true loads the library from the search path and registers its node type.
    kvo::Pipeline pipeline(config, true);
    EXPECT_TRUE(kvo::NodeRegistry::instance().hasNode("TestPluginTwice"));
    pipeline.start();
    // TestPluginTwice doubles its input: the counter's 0 and 1 become 0 and 2.
    EXPECT_EQ(pipeline.readOutput<IntList>("w"), IntList{0});
    EXPECT_EQ(pipeline.readOutput<IntList>("w"), IntList{2});
    pipeline.wait();
    kvo::Pipeline again(config, true);  // the library is not loaded a second time
}
