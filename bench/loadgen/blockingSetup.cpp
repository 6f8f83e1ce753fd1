// Resolving, connecting and the first exchange of each connection, on blocking sockets.
#include "bench/loadgen/blockingSetup.hpp"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "bench/loadgen/LineSplitter.hpp"

namespace vexa::load {

namespace {

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
[[noreturn]] void failSystem(const char* step) { throw std::system_error(errno, std::generic_category(), step); }

// send may take only part of the bytes: with 100 to send and 60 taken, the loop sends the last 40.
// MSG_NOSIGNAL turns a closed peer into an error here rather than a signal.
void sendAll(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) failSystem("send");
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace

Socket::~Socket() {
    if (fd >= 0) ::close(fd);
}

// The old descriptor moves into `old`, whose destructor closes it on leaving the block; a
// self-move changes nothing.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Socket old(std::exchange(fd, other.release()));
    }
    return *this;
}

// Only the first address getaddrinfo lists is kept; the port goes in as its decimal service text.
Address resolve(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (r != 0) throw std::runtime_error("cannot resolve '" + host + "': " + ::gai_strerror(r));
    // Frees the list when the function returns, after the first entry has been copied out.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    Address address;
    address.length = found->ai_addrlen;
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    return address;
}

Socket connectTo(const Address& address) {
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) failSystem("socket");
    // On failure the throw unwinds `socket`, whose destructor closes the descriptor.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        failSystem("connect");
    }
    // One small request at a time: Nagle would hold each back for an acknowledgement.
    const int on = 1;
    if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) failSystem("TCP_NODELAY");
    return socket;
}

void firstExchange(const Socket& socket, Exchange& exchange, std::chrono::milliseconds timeout) {
    sendAll(socket, exchange.nextRequest());
    // The deadline starts after the request is sent; each poll waits only for what is left, so
    // 1200 ms spent of 5000 leaves a 3800 ms wait, and a retry after EINTR recomputes it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    LineSplitter lines;
    Verdict verdict = Verdict::More;
    char buffer[4096];
    while (verdict == Verdict::More) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{socket.get(), POLLIN, 0};
        // The duration cast truncates, so less than a whole millisecond left counts as the timeout
        // without polling.
        const int r = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failSystem("poll");
        if (r == 0)
            throw std::runtime_error("no answer to the first request within " + std::to_string(timeout.count()) +
                                     " ms");
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failSystem("recv");
        if (got == 0) throw std::runtime_error("the peer closed the connection during the first request");
        // The callback returns false once the exchange gives Done or Error; the loop condition
        // then ends the reading.
        lines.feed({buffer, static_cast<std::size_t>(got)}, [&](std::string_view line) {
            verdict = exchange.onLine(line);
            return verdict == Verdict::More;
        });
    }
    if (verdict == Verdict::Error) throw std::runtime_error(exchange.problem());
}

// Zero-timeout poll: POLLRDHUP also reports a peer that shut down its writing side; any nonzero
// result counts as heard.
bool heardFrom(const Socket& socket) {
    pollfd ready{socket.get(), POLLIN | POLLRDHUP, 0};
    return ::poll(&ready, 1, 0) != 0;
}

}  // namespace vexa::load
