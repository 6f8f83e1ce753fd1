// The libuv transport: one loop thread owns the sockets; other threads queue writes.
#include "server/transport.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kvo/log/log.hpp"
#include "server/hubWrappers.h"
#include "server/messaging/transportLimits.h"

static const char* const kLogger = "root";

namespace {

// One accepted connection. Its tcp handle's address is the connection's
// identity. Owned by the transport until libuv has closed the handle, by the
// client registry while it holds the record, and by every pending write, so
// the memory is never reused while anyone can still name it.
struct Connection : std::enable_shared_from_this<Connection> {
    uv_tcp_t tcp{};
    std::atomic<int> pendingWrites{0};  // queued or in flight
    bool wantClose = false;             // loop thread only
    bool closing = false;               // loop thread only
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

uv_loop_t* loop = nullptr;
uv_tcp_t server{};
uv_async_t asyncHandle{};
std::recursive_mutex writeQueueMutex;
std::deque<WriteRecord> pendingWrites;
// Loop thread only: keeps each connection alive until its close completes.
std::unordered_map<Connection*, std::shared_ptr<Connection>> openConnections;

Connection* connectionOf(const void* handle) {
    return static_cast<Connection*>(static_cast<const uv_handle_t*>(handle)->data);
}

void on_closed(uv_handle_t* handle) { openConnections.erase(connectionOf(handle)); }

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
    connection->pendingWrites.fetch_sub(static_cast<int>(batch->texts.size()));
    batch.reset();
    closeWhenIdle(connection.get());
}

void flush_pending_writes(uv_async_t*);

void alloc_buffer(uv_handle_t*, std::size_t suggestedSize, uv_buf_t* buffer) {
    buffer->base = new (std::nothrow) char[suggestedSize];
    buffer->len = buffer->base ? suggestedSize : 0;
}

void data_to_message_handler(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buffer) {
    std::unique_ptr<char[]> owned(buffer->base);
    try {
        if (nread > 0) {
            KVO_LOG_INFO(kLogger, "main.data_to_message_handler: nread=" << nread);
            if (!MessageHandler_FeedData(stream, buffer->base, static_cast<std::size_t>(nread))) endConnection(stream);
            // Replies made while the lines were handled go out now, not one
            // wake-up of the loop later.
            flush_pending_writes(nullptr);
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
        KVO_LOG_ERROR(kLogger, "main.data_to_message_handler: ERROR exception e=" << e.what());
    }
}

void on_new_connection(uv_stream_t* serverStream, int status) {
    try {
        if (status < 0) {
            KVO_LOG_ERROR(kLogger, "main.on_new_connection: ERROR  New connection error " << uv_strerror(status));
            return;
        }
        auto connection = std::make_shared<Connection>();
        uv_tcp_init(loop, &connection->tcp);
        connection->tcp.data = connection.get();
        openConnections.emplace(connection.get(), connection);
        auto* stream = reinterpret_cast<uv_stream_t*>(&connection->tcp);

        const int r = uv_accept(serverStream, stream);
        if (r != 0) {
            KVO_LOG_INFO(kLogger, "main.on_new_connection: FAIL uv_accept  acceptResult=" << r);
            connection->closing = true;
            uv_close(reinterpret_cast<uv_handle_t*>(stream), on_closed);
            return;
        }
        // Replies often come in pairs; Nagle would hold the second one back.
        uv_tcp_nodelay(&connection->tcp, 1);
        MessageHandler_ClientHandlerCreate(stream, connection);
        KVO_LOG_INFO(kLogger, "main.on_new_connection: uv_accept");
        uv_read_start(stream, alloc_buffer, data_to_message_handler);
    } catch (const std::exception& e) {
        KVO_LOG_ERROR(kLogger, "main.on_new_connection: ERROR exception e=" << e.what());
    }
}

void finish_write_client(uv_write_t* request, int status) {
    std::unique_ptr<WriteBatch> batch(static_cast<WriteBatch*>(request->data));
    if (status != 0) KVO_LOG_ERROR(kLogger, "main.finish_write_client: ERROR  Write error " << uv_strerror(status));
    writeDone(std::move(batch));
}

// Loop thread. Texts keep their order per connection.
void flush_pending_writes(uv_async_t*) {
    std::deque<WriteRecord> queued;
    {
        std::lock_guard lock(writeQueueMutex);
        queued.swap(pendingWrites);
    }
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
        batch->request.data = batch.get();
        const int r =
            uv_write(&batch->request, reinterpret_cast<uv_stream_t*>(&batch->connection->tcp), batch->buffers.data(),
                     static_cast<unsigned int>(batch->buffers.size()), finish_write_client);
        if (r != 0) {
            KVO_LOG_ERROR(kLogger, "main.flush_pending_writes: ERROR  Write error " << uv_strerror(r));
            writeDone(std::move(batch));
            continue;
        }
        batch.release();  // libuv owns it until finish_write_client
    }
}

}  // namespace

int transportInit(uv_loop_t* uvLoop) {
    loop = uvLoop;
    return uv_async_init(loop, &asyncHandle, flush_pending_writes);
}

int transportBind(const std::string& host, int port, std::string& failedStep) {
    sockaddr_in address{};
    int r = uv_ip4_addr(host.c_str(), port, &address);
    if (r != 0) {
        failedStep = "address";
        return r;
    }
    uv_tcp_init(loop, &server);
    r = uv_tcp_bind(&server, reinterpret_cast<const sockaddr*>(&address), 0);
    if (r != 0) {
        failedStep = "bind";
        return r;
    }
    failedStep = "listen";
    r = uv_listen(reinterpret_cast<uv_stream_t*>(&server), 128, on_new_connection);
    KVO_LOG_INFO(kLogger, "main: uv_listen r=" << r << " on port=" << port << " host=" << host);
    return r;
}

void write_client(void* handle, const char* text, std::size_t length) {
    std::lock_guard lock(writeQueueMutex);
    if (length > kMaxClientTextBytes) {
        KVO_LOG_ERROR(kLogger, "main.write_client: ERROR  MESSAGE TOO LARGE sizeData=" << length);
        return;
    }
    WriteRecord record{std::string(text, length), connectionOf(handle)->shared_from_this()};
    record.connection->pendingWrites.fetch_add(1);
    pendingWrites.push_back(std::move(record));
    const int r = uv_async_send(&asyncHandle);
    if (r != 0) KVO_LOG_ERROR(kLogger, "main.write_client: ERROR ASYNC SEND " << uv_strerror(r));
}
