// A hub driven without a network, its writes collected as the transport would receive them.
#pragma once

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo/log/charge.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/MessageHandler.h"
#include "tests/support/HangGuard.h"

class WriteLog {
public:
    WriteCallback callback() {
        return [this](ClientHandle handle, const char* text, std::size_t length) {
            std::lock_guard lock(mutex);
            writes.emplace_back(handle, std::string(text, length));
            charges.push_back(kvo::log::currentCharge());
        };
    }
    // Whom the log lines of the thread making each write were charged to, in order.
    std::vector<std::string> chargesFor(ClientHandle handle) {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (writes[i].first == handle) found.push_back(charges[i]);
        }
        return found;
    }
    std::vector<std::string> textsFor(ClientHandle handle) {
        std::lock_guard lock(mutex);
        std::vector<std::string> texts;
        for (const auto& [h, text] : writes) {
            if (h == handle) texts.push_back(text);
        }
        return texts;
    }
    // True once `handle` has `count` writes; false only after the hang guard.
    bool waitForCount(ClientHandle handle, std::size_t count,
                      std::chrono::milliseconds timeout = vexa::test::kHangGuard) {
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
    std::vector<std::string> charges;  // one a write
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

// An initialised hub with three connections keyed kKeyA, kKeyB and kKeyC; its
// writes go to `log`.
class KeyedHubTest : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        ASSERT_TRUE(hub.Init(log.callback()));
        connectKeyed(hub, kA, kKeyA);
        connectKeyed(hub, kB, kKeyB);
        connectKeyed(hub, kC, kKeyC);
    }

    // Handles are only compared, never dereferenced: any distinct addresses do.
    static inline int slots[3];
    static inline ClientHandle const kA = &slots[0];
    static inline ClientHandle const kB = &slots[1];
    static inline ClientHandle const kC = &slots[2];
    static inline const std::string kKeyA = std::string(32, 'a');
    static inline const std::string kKeyB = std::string(32, 'b');
    static inline const std::string kKeyC = std::string(32, 'c');

    WriteLog log;  // outlives the hub, whose workers may still write
    MessageHandler hub;
};

// The keyed hub seen through its first client, kClient under kKey; the test
// reads what was written to it.
class OneClientHubTest : public KeyedHubTest {
protected:
    static inline ClientHandle const kClient = kA;
    static inline const std::string& kKey = kKeyA;

    // Messages written to the client since the last call, parsed.
    std::vector<nlohmann::json> take() {
        const std::vector<std::string> texts = log.textsFor(kClient);
        std::vector<nlohmann::json> out;
        for (; taken < texts.size(); ++taken) out.push_back(nlohmann::json::parse(texts[taken]));
        return out;
    }

    std::size_t taken = 0;
};
