// The line anchor's loop: accept, count line feeds, answer each with two lines.
#include "bench/anchor/LineAnchor.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace vexa::anchor {

namespace {

// Shaped and sized like the server's "starting" and "complete" replies to a ping.
constexpr std::string_view kReplyPair =
    "{\"msgtype\":\"progress\",\"progress\":{\"status\":\"starting\"},\"requestid\":123456}\n"
    "{\"msgtype\":\"progress\",\"progress\":{\"status\":\"complete\"},\"requestid\":123456}\n";

// The rest of a reply the socket did not take at once; rare, so it may copy.
struct PendingWrite {
    uv_write_t request{};
    std::string bytes;
};

uv_tcp_t listener{};
// One loop thread reads at a time, and every chunk is answered before the next.
char readBuffer[64 * 1024];
std::string scratch;

void freeConnection(uv_handle_t* handle) { delete reinterpret_cast<uv_tcp_t*>(handle); }

void closeConnection(uv_stream_t* stream) {
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(stream))) {
        uv_close(reinterpret_cast<uv_handle_t*>(stream), freeConnection);
    }
}

void lendBuffer(uv_handle_t*, std::size_t, uv_buf_t* buffer) { *buffer = uv_buf_init(readBuffer, sizeof readBuffer); }

void writeDone(uv_write_t* request, int) { delete reinterpret_cast<PendingWrite*>(request->data); }

// Writes at once what the socket takes and queues a copy of the rest.
void answer(uv_stream_t* stream, std::string_view bytes) {
    uv_buf_t buffer = uv_buf_init(const_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    const int written = uv_try_write(stream, &buffer, 1);
    if (written == static_cast<int>(bytes.size())) return;
    if (written < 0 && written != UV_EAGAIN) return closeConnection(stream);
    auto* pending = new PendingWrite{{}, std::string(bytes.substr(static_cast<std::size_t>(std::max(written, 0))))};
    pending->request.data = pending;
    buffer = uv_buf_init(pending->bytes.data(), static_cast<unsigned>(pending->bytes.size()));
    if (uv_write(&pending->request, stream, &buffer, 1, writeDone) != 0) {
        delete pending;
        closeConnection(stream);
    }
}

void onRead(uv_stream_t* stream, ssize_t length, const uv_buf_t* buffer) {
    if (length < 0) return closeConnection(stream);
    const auto lines = static_cast<std::size_t>(std::count(buffer->base, buffer->base + length, '\n'));
    if (lines == 0) return;
    if (lines == 1) return answer(stream, kReplyPair);
    try {
        scratch.clear();
        for (std::size_t i = 0; i < lines; ++i) scratch += kReplyPair;
        answer(stream, scratch);
    } catch (const std::exception&) {
        closeConnection(stream);
    }
}

void onConnection(uv_stream_t* server, int status) {
    if (status < 0) return;
    auto* connection = new (std::nothrow) uv_tcp_t;
    if (!connection) return;
    uv_tcp_init(server->loop, connection);
    auto* stream = reinterpret_cast<uv_stream_t*>(connection);
    if (uv_accept(server, stream) != 0) return closeConnection(stream);
    // The two reply lines must not wait for an acknowledgement.
    uv_tcp_nodelay(connection, 1);
    uv_read_start(stream, lendBuffer, onRead);
}

[[noreturn]] void fail(const char* step, int code) {
    throw std::runtime_error(std::string(step) + ": " + uv_strerror(code));
}

}  // namespace

int listenForLines(uv_loop_t* loop, const std::string& host, int port) {
    sockaddr_storage address{};
    int r = uv_ip4_addr(host.c_str(), port, reinterpret_cast<sockaddr_in*>(&address));
    if (r != 0) r = uv_ip6_addr(host.c_str(), port, reinterpret_cast<sockaddr_in6*>(&address));
    if (r != 0) fail("address", r);
    uv_tcp_init(loop, &listener);
    if ((r = uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&address), 0)) != 0) fail("bind", r);
    if ((r = uv_listen(reinterpret_cast<uv_stream_t*>(&listener), SOMAXCONN, onConnection)) != 0) fail("listen", r);
    int length = sizeof address;
    if ((r = uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr*>(&address), &length)) != 0) fail("address", r);
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace vexa::anchor
