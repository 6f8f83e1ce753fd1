#pragma once

// A hub driven without a network: its writes are collected as the transport
// would receive them.

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/VexaConfig.h"
#include "server/messaging/MessageHandler.h"

class WriteLog {
public:
    WriteCallback callback() {
        return [this](ClientHandle handle, const char* text, std::size_t length) {
            std::lock_guard lock(mutex);
            writes.emplace_back(handle, std::string(text, length));
        };
    }
    std::vector<std::string> textsFor(ClientHandle handle) {
        std::lock_guard lock(mutex);
        std::vector<std::string> texts;
        for (const auto& [h, text] : writes) {
            if (h == handle) texts.push_back(text);
        }
        return texts;
    }
    bool waitForCount(ClientHandle handle, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (textsFor(handle).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<ClientHandle, std::string>> writes;
};

// The shipped schema and configuration, no worker override.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VEXA_SERVER_ROOT", VEXA_SOURCE_DIR "/config", 1);
        ::unsetenv("VEXA_MAX_PIPELINE_THREAD_COUNT");
        VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
    }
    void TearDown() override {
        ::unsetenv("VEXA_SERVER_ROOT");
        ::unsetenv("VEXA_MAX_PIPELINE_THREAD_COUNT");
    }

    // Registers `handle` and gives it `key` directly.
    static void connectKeyed(MessageHandler& hub, ClientHandle handle, const std::string& key) {
        hub.ClientHandlerCreate(handle);
        std::lock_guard lock(clientsMutex);
        ASSERT_TRUE(hub.ClientHandlerFind(handle)->SetClientKey(key, false));
    }
};

// A hub with one client under kKey; the test reads what was written to it.
class OneClientHubTest : public HubTest {
protected:
    static inline int clientSlot = 0;
    static constexpr ClientHandle kClient = &clientSlot;
    static inline const std::string kKey = "0123456789abcdef0123456789abcdef";

    void SetUp() override {
        HubTest::SetUp();
        ASSERT_TRUE(hub.Init(writes.callback()));
        connectKeyed(hub, kClient, kKey);
    }

    // Messages written to the client since the last call, parsed.
    std::vector<nlohmann::json> take() {
        const std::vector<std::string> texts = writes.textsFor(kClient);
        std::vector<nlohmann::json> out;
        for (; taken < texts.size(); ++taken) out.push_back(nlohmann::json::parse(texts[taken]));
        return out;
    }

    WriteLog writes;
    MessageHandler hub;
    std::size_t taken = 0;
};
