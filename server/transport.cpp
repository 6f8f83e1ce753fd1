// The libuv transport: connection loops own the sockets; other threads queue writes.
#include "server/transport.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "kvo/log/charge.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/configKeys.h"
#include "server/connectionLoops.h"
#include "server/hubWrappers.h"
#include "server/messaging/clientCharge.h"
#include "server/messaging/transportLimits.h"
#include "server/peerAddress.h"

static const char* const kLogger = "root";

namespace {

using namespace std::chrono_literals;

constexpr int kListenBacklog = 128;
// Connections taken per wake-up of the listener, so reads are not held back
// by a crowd arriving at once; the listener stays readable for the rest.
constexpr int kAcceptBatch = 64;
// After accept failed for want of descriptors or memory: the first wait
// before the next try, doubled up to the last while it keeps failing.
constexpr auto kFirstRetry = 50ms;
constexpr auto kLastRetry = 1000ms;
// Descriptors kept back from connections when MaxConnections is not set: a
// quarter of the limit, at least this many, for job files, pipelines, the log
// and the loop.
constexpr rlim_t kMinReservedDescriptors = 32;

// One accepted connection. Its tcp handle's address is the connection's
// identity. Owned by the transport until libuv has closed the handle, by the
// client registry while it holds the record, and by every pending write, so
// the memory is never reused while anyone can still name it.
struct ConnectionLoop;

struct Connection : std::enable_shared_from_this<Connection> {
    uv_tcp_t tcp{};
    ConnectionLoop* loop = nullptr;     // the one loop that reads and writes it
    std::atomic<int> pendingWrites{0};  // queued or in flight
    // Bytes queued or in flight; past maxPendingOutput the connection is
    // dropped and written no more.
    std::atomic<std::size_t> pendingBytes{0};
    std::atomic<bool> outputOverflowed{false};
    bool wantClose = false;  // its loop's thread only
    bool closing = false;    // its loop's thread only
    // Whom its own lines (writes, its end) are charged to: its peer, whatever
    // key it holds. Set at accept before the hub knows the connection, and
    // never changed: any thread may read it.
    std::string charge;
    // Whom the lines of its messages are charged to: its key's name once it
    // holds one, which its registry record keeps up to date.
    std::shared_ptr<ConnectionCharge> messages;
};

// One text queued by write_client.
struct WriteRecord {
    std::string text;
    std::shared_ptr<Connection> connection;
};

// Every text queued for one connection since the last flush, written with
// one call: a pair of replies costs one system call and wakes the peer once.
struct WriteBatch {
    uv_write_t request{};
    std::vector<std::string> texts;
    std::vector<uv_buf_t> buffers;
    std::shared_ptr<Connection> connection;
};

// An event loop on a thread of its own and the connections it was given.
// Everything of a connection happens on its loop's thread but for the queueing
// of writes, so a message is read, handled and answered without a hand-off.
struct ConnectionLoop {
    uv_loop_t* uv = nullptr;
    uv_loop_t ownLoop{};  // all but the first: the first is main's loop
    // Writes queued, accepted sockets handed over, or (the first loop) a
    // connection closed while accepting was paused.
    uv_async_t wake{};
    std::mutex writeQueueMutex;  // pendingWrites, adoptFds and overflowed
    std::deque<WriteRecord> pendingWrites;
    std::vector<int> adoptFds;
    // Connections whose client stopped reading, to be closed by the loop.
    std::vector<std::shared_ptr<Connection>> overflowed;
    bool handlingChunk = false;  // inside data_to_message_handler's feed
    // Keeps each connection alive until its close completes.
    std::unordered_map<Connection*, std::shared_ptr<Connection>> openConnections;
    // Every read lands here: a chunk is copied into its connection's record
    // before the next read, and a fresh 64 KiB block per read would cost an
    // allocation and a heap consolidation each time.
    char readBuffer[64 * 1024];
};

// The first loop is main's and also accepts; connections go to the loops in turn.
std::vector<std::unique_ptr<ConnectionLoop>> loops;
std::size_t nextLoop = 0;
thread_local ConnectionLoop* currentLoop = nullptr;
// Open connections of every loop, counted from accept to close.
std::atomic<std::size_t> openCount{0};
std::atomic<bool> resumeWanted{false};

// The listening socket is the server's own, polled for readiness and accepted
// by hand, so that running out of descriptors pauses accepting instead of
// spinning on the error.
int listenFd = -1;
uv_poll_t listener{};
uv_timer_t acceptRetry{};
std::atomic<bool> acceptPaused{false};  // set and cleared on the first loop only
std::chrono::milliseconds nextRetry = kFirstRetry;
std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
// Unwritten bytes one connection may have; set before the first connection.
std::atomic<std::size_t> maxPendingOutput{std::numeric_limits<std::size_t>::max()};

Connection* connectionOf(const void* handle) {
    return static_cast<Connection*>(static_cast<const uv_handle_t*>(handle)->data);
}

void resumeAccepting(uv_timer_t* = nullptr);

// A closed connection gives its descriptor back: a paused listener tries again at once.
void on_closed(uv_handle_t* handle) {
    Connection* connection = connectionOf(handle);
    ConnectionLoop* loop = connection->loop;
    loop->openConnections.erase(connection);
    openCount.fetch_sub(1);
    if (!acceptPaused.load()) return;
    if (loop == loops.front().get()) {
        resumeAccepting();
        return;
    }
    resumeWanted = true;
    uv_async_send(&loops.front()->wake);
}

void closeWhenIdle(Connection* connection) {
    if (!connection->wantClose || connection->closing || connection->pendingWrites.load() > 0) return;
    connection->closing = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&connection->tcp), on_closed);
}

// End of stream, read error or overlong line: no more reading; the socket
// closes once what is queued for it has been written.
void endConnection(uv_stream_t* stream) {
    Connection* connection = connectionOf(stream);
    uv_read_stop(stream);
    if (connection->wantClose) return;
    connection->wantClose = true;
    MessageHandler_ClientInvalidate(stream);
    closeWhenIdle(connection);
}

void writeDone(std::unique_ptr<WriteBatch> batch) {
    const std::shared_ptr<Connection> connection = std::move(batch->connection);
    std::size_t bytes = 0;
    for (const auto& text : batch->texts) bytes += text.size();
    connection->pendingBytes.fetch_sub(bytes);
    connection->pendingWrites.fetch_sub(static_cast<int>(batch->texts.size()));
    batch.reset();
    closeWhenIdle(connection.get());
}

void flush_pending_writes(ConnectionLoop& loop);

// A client that does not read its replies: reading stops, its record keeps
// key and ids for a reconnect, and the socket closes now. Closing cancels the
// writes in flight, which would otherwise wait for the peer for ever.
void dropUnreadConnection(Connection& connection) {
    if (connection.closing) return;
    auto* stream = reinterpret_cast<uv_stream_t*>(&connection.tcp);
    const kvo::log::ChargeScope charged(connection.charge);
    uv_read_stop(stream);
    if (!connection.wantClose) {
        connection.wantClose = true;
        MessageHandler_ClientInvalidate(stream);
    }
    connection.closing = true;
    uv_close(reinterpret_cast<uv_handle_t*>(stream), on_closed);
}

void alloc_buffer(uv_handle_t* handle, std::size_t, uv_buf_t* buffer) {
    ConnectionLoop& loop = *connectionOf(handle)->loop;
    *buffer = uv_buf_init(loop.readBuffer, sizeof loop.readBuffer);
}

void data_to_message_handler(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buffer) {
    try {
        // The read's lines are its messages'; the hub charges each line it
        // completes to that line's own connection. Its end is the connection's own.
        Connection& connection = *connectionOf(stream);
        const kvo::log::ChargeScope charged(nread > 0 ? *connection.messages->get() : connection.charge);
        if (nread > 0) {
            KVO_LOG_INFO(kLogger, "main.data_to_message_handler: nread=" << nread);
            ConnectionLoop& loop = *connectionOf(stream)->loop;
            loop.handlingChunk = true;
            const bool fed = MessageHandler_FeedData(stream, buffer->base, static_cast<std::size_t>(nread));
            loop.handlingChunk = false;
            if (!fed) endConnection(stream);
            // Replies made while the lines were handled go out now, not one
            // wake-up of the loop later.
            flush_pending_writes(loop);
            return;
        }
        KVO_LOG_ERROR(kLogger, "main.data_to_message_handler: ERROR  UNHANDLE nread <= 0  nread="
                                   << nread << " client=" << static_cast<const void*>(stream));
        if (nread == UV_EOF) {
            KVO_LOG_INFO(kLogger, "main.data_to_message_handler: UV_EOF == nread");
            endConnection(stream);
        } else if (nread < 0) {
            endConnection(stream);
        }
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger,
                      "main.data_to_message_handler: ERROR exception e=" << kvo::log::clientTextForLog(e.what()));
    }
}

void logAcceptError(const std::string& what) { KVO_LOG_ERROR(kLogger, "main.on_new_connection: " << what); }

void on_new_connection(uv_poll_t*, int status, int);

// Stops watching the listener until a connection closes or the back-off
// ends; pending clients wait in the listen queue meanwhile.
void pauseAccepting() {
    if (acceptPaused.load()) return;
    acceptPaused = true;
    uv_poll_stop(&listener);
    uv_timer_start(&acceptRetry, resumeAccepting, static_cast<std::uint64_t>(nextRetry.count()), 0);
    nextRetry = std::min(nextRetry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastRetry));
}

void resumeAccepting(uv_timer_t*) {
    if (!acceptPaused.load()) return;
    acceptPaused = false;
    uv_timer_stop(&acceptRetry);
    uv_poll_start(&listener, UV_READABLE, on_new_connection);
}

// Closes an accepted socket at once: the server holds its cap of connections.
void refuse(int fd) {
    ::close(fd);
    KVO_LOG_WARNING(kLogger, "main.on_new_connection: WARNING  connection refused, MaxConnections=" << maxConnections
                                                                                                    << " reached");
}

// On `loop`'s thread: the socket becomes one of its connections.
void adopt(ConnectionLoop& loop, int fd) {
    auto connection = std::make_shared<Connection>();
    uv_tcp_init(loop.uv, &connection->tcp);
    connection->tcp.data = connection.get();
    connection->loop = &loop;
    loop.openConnections.emplace(connection.get(), connection);
    auto* stream = reinterpret_cast<uv_stream_t*>(&connection->tcp);

    const int r = uv_tcp_open(&connection->tcp, fd);
    if (r != 0) {
        ::close(fd);  // a handle that failed to open does not own it
        const std::string what = "FAIL uv_accept  acceptResult=" + std::to_string(r);
        // The line budget belongs to the accepting loop.
        if (&loop == loops.front().get()) {
            logAcceptError(what);
        } else {
            KVO_LOG_ERROR(kLogger, "main.on_new_connection: " << what);
        }
        connection->closing = true;
        uv_close(reinterpret_cast<uv_handle_t*>(stream), on_closed);
        return;
    }
    // Replies often come in pairs; Nagle would hold the second one back.
    uv_tcp_nodelay(&connection->tcp, 1);
    sockaddr_storage peer{};
    int peerLength = sizeof peer;
    std::string peerAddress;
    if (uv_tcp_getpeername(&connection->tcp, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
        peerAddress = peerAddressText(peer);
    }
    connection->charge = chargeForPeer(peerAddress);
    connection->messages = std::make_shared<ConnectionCharge>(connection->charge);
    const kvo::log::ChargeScope charged(connection->charge);
    MessageHandler_ClientHandlerCreate(stream, connection, std::move(peerAddress), connection->messages);
    KVO_LOG_INFO(kLogger, "main.on_new_connection: uv_accept");
    uv_read_start(stream, alloc_buffer, data_to_message_handler);
}

// The next loop in turn takes the socket; the accepting loop adopts its own share at once.
void handOver(int fd) {
    openCount.fetch_add(1);
    ConnectionLoop& loop = *loops[nextLoop];
    nextLoop = (nextLoop + 1) % loops.size();
    if (&loop == currentLoop) {
        adopt(loop, fd);
        return;
    }
    {
        std::lock_guard lock(loop.writeQueueMutex);
        loop.adoptFds.push_back(fd);
    }
    uv_async_send(&loop.wake);
}

// What a failed accept(2) asks for. Linux passes network errors of the
// pending connection on; they concern that connection only.
enum class AcceptFailure { tryNext, logAndTryNext, logAndPause };

AcceptFailure acceptFailure(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED: return AcceptFailure::tryNext;
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETDOWN:
        case ENETUNREACH: return AcceptFailure::logAndTryNext;
        default: return AcceptFailure::logAndPause;  // out of descriptors or memory, or unforeseen
    }
}

void on_new_connection(uv_poll_t*, int status, int) {
    try {
        if (status < 0) {
            logAcceptError(std::string("ERROR  New connection error ") + uv_strerror(status));
            pauseAccepting();
            return;
        }
        for (int i = 0; i < kAcceptBatch; ++i) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) return;
                const AcceptFailure failure = acceptFailure(error);
                if (failure != AcceptFailure::tryNext) {
                    logAcceptError(std::string("ERROR  New connection error ") + uv_strerror(-error));
                }
                if (failure == AcceptFailure::logAndPause) {
                    pauseAccepting();
                    return;
                }
                continue;
            }
            nextRetry = kFirstRetry;
            if (openCount.load() >= maxConnections) {
                refuse(fd);
            } else {
                handOver(fd);
            }
        }
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, "main.on_new_connection: ERROR exception e=" << e.what());
    }
}

void finish_write_client(uv_write_t* request, int status) {
    std::unique_ptr<WriteBatch> batch(static_cast<WriteBatch*>(request->data));
    if (status != 0) {
        // A client that resets its connection under the writes makes these at will.
        const kvo::log::ChargeScope charged(batch->connection->charge);
        KVO_LOG_ERROR(kLogger, "main.finish_write_client: ERROR  Write error " << uv_strerror(status));
    }
    writeDone(std::move(batch));
}

// Writes what the socket takes now, unless earlier writes are still queued
// (libuv refuses then). True when all of it went; otherwise `batch.buffers`
// keep what is left. Replies mostly fit the socket buffer, and a write
// request costs a watcher change and a callback round through the loop.
bool writeAtOnce(WriteBatch& batch) {
    const int written = uv_try_write(reinterpret_cast<uv_stream_t*>(&batch.connection->tcp), batch.buffers.data(),
                                     static_cast<unsigned int>(batch.buffers.size()));
    // Errors are left to uv_write, which reports them as before.
    if (written <= 0) return false;
    auto left = static_cast<std::size_t>(written);
    auto next = batch.buffers.begin();
    for (; next != batch.buffers.end() && left >= next->len; ++next) left -= next->len;
    batch.buffers.erase(batch.buffers.begin(), next);
    if (batch.buffers.empty()) return true;
    batch.buffers.front().base += left;
    batch.buffers.front().len -= left;
    return false;
}

// `loop`'s thread. Texts keep their order per connection.
void flush_pending_writes(ConnectionLoop& loop) {
    std::deque<WriteRecord> queued;
    std::vector<std::shared_ptr<Connection>> overflowed;
    {
        std::lock_guard lock(loop.writeQueueMutex);
        queued.swap(loop.pendingWrites);
        overflowed.swap(loop.overflowed);
    }
    // Before the writes: what is queued for them is dropped below.
    for (const auto& connection : overflowed) dropUnreadConnection(*connection);
    if (queued.empty()) return;
    std::vector<std::unique_ptr<WriteBatch>> batches;
    std::unordered_map<Connection*, WriteBatch*> batchOf;
    for (auto& record : queued) {
        auto [found, isNew] = batchOf.try_emplace(record.connection.get(), nullptr);
        if (isNew) {
            batches.push_back(std::make_unique<WriteBatch>());
            batches.back()->connection = std::move(record.connection);
            found->second = batches.back().get();
        }
        found->second->texts.push_back(std::move(record.text));
    }
    for (auto& batch : batches) {
        if (batch->connection->closing) {
            writeDone(std::move(batch));
            continue;
        }
        for (auto& text : batch->texts) {
            batch->buffers.push_back(uv_buf_init(text.data(), static_cast<unsigned int>(text.size())));
        }
        if (writeAtOnce(*batch)) {
            writeDone(std::move(batch));
            continue;
        }
        batch->request.data = batch.get();
        const int r =
            uv_write(&batch->request, reinterpret_cast<uv_stream_t*>(&batch->connection->tcp), batch->buffers.data(),
                     static_cast<unsigned int>(batch->buffers.size()), finish_write_client);
        if (r != 0) {
            const kvo::log::ChargeScope charged(batch->connection->charge);
            KVO_LOG_ERROR(kLogger, "main.flush_pending_writes: ERROR  Write error " << uv_strerror(r));
            writeDone(std::move(batch));
            continue;
        }
        batch.release();  // libuv owns it until finish_write_client
    }
}

// Sockets handed over, then writes; on the first loop also a wish to accept again.
void on_wake(uv_async_t* handle) {
    ConnectionLoop& loop = *static_cast<ConnectionLoop*>(handle->data);
    try {
        std::vector<int> fds;
        {
            std::lock_guard lock(loop.writeQueueMutex);
            fds.swap(loop.adoptFds);
        }
        for (const int fd : fds) adopt(loop, fd);
        if (&loop == loops.front().get() && resumeWanted.exchange(false)) resumeAccepting();
        flush_pending_writes(loop);
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, "main.flush_pending_writes: ERROR exception e=" << e.what());
    }
}

// Loops beside main's, each run by a thread for the life of the process. All
// are set up before the first thread starts, so none sees the list change.
int startConnectionLoops() {
    const std::size_t count =
        connectionLoopCount(configValue(configKeys::kConnectionThreads), std::thread::hardware_concurrency());
    for (std::size_t i = 1; i < count; ++i) {
        auto loop = std::make_unique<ConnectionLoop>();
        int r = uv_loop_init(&loop->ownLoop);
        if (r != 0) return r;
        loop->uv = &loop->ownLoop;
        loop->wake.data = loop.get();
        r = uv_async_init(loop->uv, &loop->wake, on_wake);
        if (r != 0) return r;
        loops.push_back(std::move(loop));
    }
    for (std::size_t i = 1; i < loops.size(); ++i) {
        std::thread([running = loops[i].get()] {
            currentLoop = running;
            try {
                uv_run(running->uv, UV_RUN_DEFAULT);
            } catch (const std::exception& e) {
                KVO_LOG_ERROR(kLogger, "main: ERROR  connection loop ended by exception e=" << e.what());
            }
        }).detach();
    }
    KVO_LOG_INFO(kLogger, "main: ConnectionThreads=" << loops.size());
    return 0;
}

// The connections the open file limit allows when MaxConnections is not set.
std::size_t capForFileLimit(rlim_t fileLimit) {
    const rlim_t reserved = std::max(fileLimit / 4, kMinReservedDescriptors);
    const rlim_t cap = fileLimit > reserved ? fileLimit - reserved : 1;
    return static_cast<std::size_t>(std::min<rlim_t>(cap, std::numeric_limits<std::int32_t>::max()));
}

void setOutputBound() {
    // One reply always fits, or no connection could be written at all.
    const auto configured = static_cast<std::size_t>(
        std::max(configValue(configKeys::kMaxPendingOutputBytes), static_cast<std::int32_t>(kMaxClientTextBytes)));
    maxPendingOutput = configured;
    KVO_LOG_INFO(kLogger, "main: MaxPendingOutputBytes=" << configured);
}

// After the open file limit was raised.
void setConnectionCap() {
    const std::int32_t configured = configValue(configKeys::kMaxConnections);
    if (configured > 0) {
        maxConnections = static_cast<std::size_t>(configured);
        KVO_LOG_INFO(kLogger, "main: MaxConnections=" << maxConnections);
        return;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;  // no cap; running out still pauses accepting
    maxConnections = capForFileLimit(limit.rlim_cur);
    KVO_LOG_INFO(kLogger, "main: MaxConnections=" << maxConnections << " (open file limit=" << limit.rlim_cur
                                                  << " less the descriptors kept for files)");
}

}  // namespace

int transportInit(uv_loop_t* uvLoop) {
    auto first = std::make_unique<ConnectionLoop>();
    first->uv = uvLoop;
    first->wake.data = first.get();
    currentLoop = first.get();
    loops.push_back(std::move(first));
    uv_timer_init(uvLoop, &acceptRetry);
    return uv_async_init(uvLoop, &loops.front()->wake, on_wake);
}

int transportBind(const std::string& host, int port, std::string& failedStep) {
    sockaddr_in address{};
    int r = uv_ip4_addr(host.c_str(), port, &address);
    if (r != 0) {
        failedStep = "address";
        return r;
    }
    setConnectionCap();
    setOutputBound();
    failedStep = "bind";
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return -errno;
    const int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        r = -errno;
        // A port in use shows when listening starts, as it does with libuv's own bind.
        if (r == UV_EADDRINUSE) failedStep = "listen";
        return r;
    }
    failedStep = "listen";
    r = ::listen(listenFd, kListenBacklog) == 0 ? 0 : -errno;
    if (r == 0) r = uv_poll_init_socket(loops.front()->uv, &listener, listenFd);
    if (r == 0) r = uv_poll_start(&listener, UV_READABLE, on_new_connection);
    KVO_LOG_INFO(kLogger, "main: uv_listen r=" << r << " on port=" << port << " host=" << host);
    if (r != 0) return r;
    // Last: once they run, the loops live as long as the process.
    failedStep = "loops";
    return startConnectionLoops();
}

void write_client(void* handle, const char* text, std::size_t length) {
    if (length > kMaxClientTextBytes) {
        KVO_LOG_ERROR(kLogger, "main.write_client: ERROR  MESSAGE TOO LARGE sizeData=" << length);
        return;
    }
    Connection& connection = *connectionOf(handle);
    ConnectionLoop& loop = *connection.loop;
    if (connection.outputOverflowed.load()) return;  // being closed: nobody would read it
    const std::size_t unwritten = connection.pendingBytes.fetch_add(length);
    if (unwritten + length > maxPendingOutput.load(std::memory_order_relaxed)) {
        connection.pendingBytes.fetch_sub(length);
        if (connection.outputOverflowed.exchange(true)) return;
        // The connection's own line, whoever's reply found it full.
        const kvo::log::ChargeScope charged(connection.charge);
        KVO_LOG_ERROR(kLogger, "main.write_client: ERROR  client does not read, closing the connection  client="
                                   << handle << "  unwrittenBytes=" << unwritten << "  sizeData=" << length
                                   << "  MaxPendingOutputBytes=" << maxPendingOutput.load());
        {
            std::lock_guard lock(loop.writeQueueMutex);
            loop.overflowed.push_back(connection.shared_from_this());
        }
        const int r = uv_async_send(&loop.wake);
        if (r != 0) KVO_LOG_ERROR(kLogger, "main.write_client: ERROR ASYNC SEND " << uv_strerror(r));
        return;
    }
    WriteRecord record{std::string(text, length), connection.shared_from_this()};
    connection.pendingWrites.fetch_add(1);
    {
        std::lock_guard lock(loop.writeQueueMutex);
        loop.pendingWrites.push_back(std::move(record));
    }
    // Replies made while the loop's thread handles a chunk are flushed right
    // after it; waking the loop for them would cost a system call and a pass.
    if (currentLoop == &loop && loop.handlingChunk) return;
    const int r = uv_async_send(&loop.wake);
    if (r != 0) KVO_LOG_ERROR(kLogger, "main.write_client: ERROR ASYNC SEND " << uv_strerror(r));
}
