#pragma once

#include <gtest/gtest.h>

#include "tests/e2e/ServerProcess.h"

// A fresh server per test, listening before the test body runs.
class RunningServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
    }
    ServerProcess server;
};
