// The steps before the clock starts, on blocking sockets: resolving, connecting, the first exchange.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <sys/socket.h>

#include "bench/loadgen/Exchange.hpp"

namespace vexa::load {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// An open socket descriptor, closed with its owner.
class Socket {
public:
    explicit Socket(int descriptor = -1) : fd(descriptor) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    int get() const { return fd; }
    // Hands the descriptor over; this owner no longer closes it.
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

// host:port by number or name, IPv4 or IPv6. Throws std::runtime_error. Any thread.
Address resolve(const std::string& host, int port);
// A blocking TCP connection to `address` with TCP_NODELAY set. Throws
// std::system_error. Any thread.
Socket connectTo(const Address& address);
// Sends the exchange's first request on the blocking socket and reads until
// its answer is whole, for at most `timeout`. Throws std::runtime_error with
// the exchange's problem, the socket's error or the timeout. Any thread.
void firstExchange(const Socket& socket, Exchange& exchange, std::chrono::milliseconds timeout);
// Whether the peer closed the silent connection or sent it something. Any thread.
bool heardFrom(const Socket& socket);

}  // namespace vexa::load
