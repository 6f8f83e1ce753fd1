// The blocking line client of the end-to-end tests.
#include "tests/e2e/LineClient.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Connects only to the loopback address. On failure the socket is closed before throwing, so no
// client is left holding a dead descriptor.
LineClient::LineClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

LineClient::~LineClient() { close(); }

// Setting fd to -1 makes close idempotent, so the destructor after an explicit close or reset does
// nothing.
void LineClient::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void LineClient::reset() {
    if (fd < 0) return;
    // Lingering on with a zero timeout makes the following close discard unsent data and send RST
    // instead of FIN.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
}

// Loops because send may write only part of the bytes and is retried on EINTR. MSG_NOSIGNAL turns
// a peer that has gone into an exception rather than SIGPIPE.
void LineClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Does one poll and at most one read of up to 64 KiB. A read of zero or an error marks the stream
// ended, and every later call then returns false at once.
bool LineClient::fill(std::chrono::milliseconds timeout) {
    if (ended) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
        ended = true;
        return false;
    }
    buffered.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Whole lines already buffered are returned first, so several lines from one read come back over
// several calls. One deadline covers all the reads, and a final piece without a line feed stays
// buffered.
std::optional<std::string> LineClient::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t end = buffered.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered.substr(0, end + 1);
            buffered.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
}

// Data that arrives while waiting is kept in the buffer for readLine, not dropped; returns as soon
// as fill sees the end of the stream.
bool LineClient::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        fill(left);
    }
    return true;
}
