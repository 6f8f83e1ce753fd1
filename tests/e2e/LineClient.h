// The blocking line client of the end-to-end tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/HangGuard.h"

// A blocking TCP client speaking the server's newline-framed protocol.
class LineClient {
public:
    explicit LineClient(int port);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    void send(const std::string& bytes);
    // The next line with its line feed, or nullopt on timeout or end of stream.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = vexa::test::kHangGuard);
    // True when the server closes the connection within the timeout.
    bool waitForClose(std::chrono::milliseconds timeout = vexa::test::kHangGuard);
    void close();
    // Closes with a reset (RST) instead of an orderly end of stream.
    void reset();

private:
    int fd = -1;
    std::string buffered;
    bool ended = false;
    bool fill(std::chrono::milliseconds timeout);
};
