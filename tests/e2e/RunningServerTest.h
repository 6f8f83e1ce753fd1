// The end-to-end fixture: a fresh server per test, listening before the body runs.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"

class RunningServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
    }

    // A key given to a connection that has since hung up, once the server
    // has seen the end of its stream.
    std::string keyOfEndedConnection(int requestID) {
        std::string key;
        {
            LineClient leaving(server.port());
            key = connectClient(leaving, requestID);
        }
        EXPECT_TRUE(server.waitForOutput("UV_EOF == nread")) << server.output();
        return key;
    }

    ServerProcess server;
};
