// A client thread's loop: one request in flight per connection until the run ends.
#include "bench/loadgen/LoadLoop.hpp"

#include <uv.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "bench/loadgen/LineSplitter.hpp"

namespace vexa::load {

namespace {

// Declared ahead so each Connection can point back at the loop that owns it.
class LoadLoop;

// Each is held by unique_ptr, so its address, stored in tcp.data, stays fixed while the
// connections vector grows.
struct Connection {
    uv_tcp_t tcp{};
    LoadLoop* owner = nullptr;
    std::string name;  // "connection <n>", made before any callback needs it
    PreparedConnection prepared;
    LineSplitter lines;
    // Set when a request is sent and cleared when its answer is Done; a line arriving while clear
    // drops the connection.
    bool inFlight = false;
    // Set only by close; keeps drop and close from acting twice and from counting open down twice.
    bool closed = false;
};

// The unsent rest of a request the socket did not take at once; rare, so it may copy.
struct PendingWrite {
    uv_write_t request{};
    std::string bytes;
};

uv_stream_t* streamOf(Connection& c) { return reinterpret_cast<uv_stream_t*>(&c.tcp); }
Connection& connectionOf(uv_handle_t* handle) { return *static_cast<Connection*>(handle->data); }

class LoadLoop {
public:
    // The clock and tally are held by reference and must outlive the loop.
    LoadLoop(const RunClock& runClock, Tally& runTally) : clock(runClock), tally(runTally) {}

    // Takes the sockets into the loop; throws std::runtime_error naming the step that failed.
    void adopt(std::vector<PreparedConnection> prepared) {
        if (const int r = uv_loop_init(&loop); r != 0) fail("uv_loop_init", r);
        // Set only after uv_loop_init succeeds, so the destructor skips a loop that was never
        // initialised.
        loopOpen = true;
        uv_timer_init(&loop, &timer);
        timer.data = this;
        for (PreparedConnection& p : prepared) {
            // Listed before anything can throw, so the destructor closes its handle.
            Connection& c = *connections.emplace_back(std::make_unique<Connection>());
            uv_tcp_init(&loop, &c.tcp);
            c.tcp.data = &c;
            c.owner = this;
            ++open;
            c.name = "connection " + std::to_string(p.number);
            // If this fails, the connection is already listed with an initialised handle for the
            // destructor to close, and p.socket still owns the descriptor.
            if (const int r = uv_tcp_open(&c.tcp, p.socket.get()); r != 0) fail("uv_tcp_open", r);
            p.socket.release();  // the handle closes it now
            c.prepared = std::move(p);
        }
    }

    void run() {
        // Sized before any answer can arrive, since onLine indexes it by interval.
        tally.perInterval.assign(clock.intervals(), 0);
        for (auto& c : connections) {
            uv_read_start(streamOf(*c), lendBuffer, onRead);
            send(*c);
        }
        // The timer counts from the loop's cached time, while millisecondsUntil measures from
        // Clock::now; refreshing the cache after the first sends keeps the end from coming late.
        uv_update_time(&loop);
        uv_timer_start(&timer, onRunEnd, millisecondsUntil(clock.end()), 0);
        uv_run(&loop, UV_RUN_DEFAULT);
    }

    // Closes what is still open and lets libuv finish, so the loop can be closed.
    ~LoadLoop() {
        if (!loopOpen) return;
        for (auto& c : connections) close(*c);
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&timer))) {
            uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
        }
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }

private:
    [[noreturn]] static void fail(const char* step, int code) {
        throw std::runtime_error(std::string(step) + ": " + uv_strerror(code));
    }

    static std::uint64_t millisecondsUntil(Clock::time_point at) {
        // Rounds up so the timer does not fire before the end: 2.3 ms left becomes 3; a time
        // already past becomes 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
        return static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0));
    }

    static void lendBuffer(uv_handle_t* handle, std::size_t, uv_buf_t* buffer) {
        // Every connection of one loop reads into the same buffer.
        LoadLoop& self = *connectionOf(handle).owner;
        *buffer = uv_buf_init(self.readBuffer, sizeof self.readBuffer);
    }

    static void onRead(uv_stream_t* stream, ssize_t length, const uv_buf_t* buffer) {
        Connection& c = connectionOf(reinterpret_cast<uv_handle_t*>(stream));
        LoadLoop& self = *c.owner;
        // Zero bytes is not an error in libuv; there is just nothing to handle.
        if (length == 0) return;
        if (length < 0) {
            return self.drop(
                c, length == UV_EOF ? "the peer closed the connection" : uv_strerror(static_cast<int>(length)));
        }
        // An exception from feed, such as nextRequest's std::overflow_error raised inside send,
        // drops only this connection.
        try {
            c.lines.feed({buffer->base, static_cast<std::size_t>(length)},
                         [&](std::string_view line) { return self.onLine(c, line); });
        } catch (const std::exception& e) {
            self.drop(c, e.what());
        }
    }

    // Whether to go on with the chunk's next line.
    bool onLine(Connection& c, std::string_view line) {
        if (!c.inFlight) {
            // A line with no request in flight means the peer sent more than the answer.
            drop(c, "a line nobody asked for: ", quoteLine(line));
            return false;
        }
        switch (c.prepared.exchange->onLine(line)) {
            case Verdict::More: return true;
            case Verdict::Error: drop(c, c.prepared.exchange->problem()); return false;
            case Verdict::Done: break;
        }
        c.inFlight = false;
        // Only answers completing inside a measured interval count; one finished during the drain
        // after the end is not tallied.
        if (const auto interval = clock.intervalOf(Clock::now())) {
            ++tally.roundTrips;
            ++tally.perInterval[*interval];
        }
        // After the end each connection closes as its answer in flight completes, and no new
        // request is sent.
        if (ending) {
            close(c);
            return false;
        }
        send(c);
        // send can drop the connection on a write error; false then stops the rest of the chunk's
        // lines.
        return !c.closed;
    }

    // Writes at once what the socket takes and queues a copy of the rest.
    void send(Connection& c) {
        // Called before inFlight is set, so when it throws, the connection is dropped by onRead's
        // catch with nothing marked in flight.
        const std::string& request = c.prepared.exchange->nextRequest();
        c.inFlight = true;
        uv_buf_t buffer = uv_buf_init(const_cast<char*>(request.data()), static_cast<unsigned>(request.size()));
        // Returns the bytes taken or UV_EAGAIN when none could be; a 100-byte request with 60
        // taken queues bytes 60 to 99, and UV_EAGAIN queues the whole request through max(written,
        // 0).
        const int written = uv_try_write(streamOf(c), &buffer, 1);
        if (written == static_cast<int>(request.size())) return;
        if (written < 0 && written != UV_EAGAIN) return drop(c, "write: ", uv_strerror(written));
        auto* pending = new PendingWrite{{}, request.substr(static_cast<std::size_t>(std::max(written, 0)))};
        pending->request.data = pending;
        buffer = uv_buf_init(pending->bytes.data(), static_cast<unsigned>(pending->bytes.size()));
        if (const int r = uv_write(&pending->request, streamOf(c), &buffer, 1, onWritten); r != 0) {
            delete pending;
            drop(c, "write: ", uv_strerror(r));
        }
    }

    static void onWritten(uv_write_t* request, int status) {
        // The unique_ptr frees the PendingWrite whatever the status. UV_ECANCELED comes when the
        // handle was closed with the write pending, and that close has already been dealt with.
        std::unique_ptr<PendingWrite> pending(static_cast<PendingWrite*>(request->data));
        Connection& c = connectionOf(reinterpret_cast<uv_handle_t*>(request->handle));
        if (status < 0 && status != UV_ECANCELED) c.owner->drop(c, "write: ", uv_strerror(status));
    }

    // The run is over: no new requests; the answers in flight get kDrainTimeout.
    static void onRunEnd(uv_timer_t* timer) {
        // Idle connections close at once; busy ones close in onLine when their answer completes.
        // The same timer is restarted for the drain, and closed straight away if nothing is open.
        LoadLoop& self = *static_cast<LoadLoop*>(timer->data);
        self.ending = true;
        for (auto& c : self.connections) {
            if (!c->inFlight) self.close(*c);
        }
        uv_timer_start(timer, onDrainTimeout, static_cast<std::uint64_t>(kDrainTimeout.count()), 0);
        self.closeTimerWhenDone();
    }

    static void onDrainTimeout(uv_timer_t* timer) {
        LoadLoop& self = *static_cast<LoadLoop*>(timer->data);
        for (auto& c : self.connections) {
            // Each connection still open is reported as an error and closed; the last close also
            // closes the timer.
            if (!c->closed) self.drop(*c, "no answer within the drain time after the run");
        }
    }

    void drop(Connection& c, std::string_view what, std::string_view detail = {}) noexcept {
        // Returns early for a closed connection, so each connection reports at most one error.
        if (c.closed) return;
        tally.error({c.name, ": ", what, detail});
        close(c);
    }

    void close(Connection& c) {
        if (c.closed) return;
        c.closed = true;
        --open;
        // No close callback: the Connection is owned by the connections vector and freed with the
        // LoadLoop, after the destructor's uv_run has finished the close.
        uv_close(reinterpret_cast<uv_handle_t*>(&c.tcp), nullptr);
        closeTimerWhenDone();
    }

    // The loop ends by itself once nothing is open.
    void closeTimerWhenDone() {
        // With the timer closed and every connection closed, no handle is left and uv_run returns.
        if (ending && open == 0 && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&timer))) {
            uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
        }
    }

    const RunClock& clock;
    Tally& tally;
    uv_loop_t loop{};
    bool loopOpen = false;
    uv_timer_t timer{};
    bool ending = false;
    std::vector<std::unique_ptr<Connection>> connections;
    std::size_t open = 0;  // connections not closed
    // Each chunk is handled before the next is read, so one buffer serves all.
    char readBuffer[64 * 1024];
};

}  // namespace

void runLoadLoop(std::vector<PreparedConnection> connections, std::latch& ready, std::latch& go, const RunClock& clock,
                 Tally& tally) {
    // optional lets construction happen inside the try while the object lives beyond it.
    std::optional<LoadLoop> loop;
    bool adopted = false;
    try {
        loop.emplace(clock, tally);
        loop->adopt(std::move(connections));
        adopted = true;
    } catch (const std::exception& e) {
        tally.error({"client thread: ", e.what()});
    }
    // Counted down even when setup failed, so the thread starting the run does not wait on this
    // one forever; a failed thread still waits for go and then skips the run.
    ready.count_down();
    go.wait();
    try {
        if (adopted) loop->run();
        // Destroying the loop here closes what is still open and runs libuv until the closes
        // finish, inside the try so its errors are tallied too.
        loop.reset();
    } catch (const std::exception& e) {
        tally.error({"client thread: ", e.what()});
    }
}

}  // namespace vexa::load
