// Fuzzes the hub's framing and dispatch: bytes arriving in chunks on one or several connections.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/common/discardLogs.h"
#include "fuzz/common/fuzzTarget.h"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/MessageHandler.h"
#include "server/messaging/redactClientKeys.h"

// An input is one plan byte and the bytes the connections send. The plan byte:
//   bits 0-1  connections - 1 (one to four);
//   bit 2     the first connection starts out holding kKey, so lines may use it;
//   bits 3-7  0: each line is one chunk, lines dealt to the connections in turn;
//             else the seed of chunks of 1 to 64 bytes on connections picked at random.
namespace {

const std::string kKey = "fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzz";

struct Plan {
    int connections;
    bool firstKeyed;
    unsigned chunkSeed;
};

Plan planOf(std::uint8_t byte) { return {(byte & 3) + 1, (byte & 4) != 0, static_cast<unsigned>(byte >> 3)}; }

struct Chunk {
    int connection;
    std::string_view bytes;
};

std::vector<Chunk> chunksOf(std::string_view bytes, const Plan& plan) {
    std::vector<Chunk> chunks;
    if (plan.chunkSeed == 0) {
        int next = 0;
        while (!bytes.empty()) {
            const std::size_t end = std::min(bytes.find('\n'), bytes.size() - 1) + 1;
            chunks.push_back({next, bytes.substr(0, end)});
            bytes.remove_prefix(end);
            next = (next + 1) % plan.connections;
        }
        return chunks;
    }
    std::uint32_t state = plan.chunkSeed * 2654435761u;
    while (!bytes.empty()) {
        state = state * 1664525u + 1013904223u;
        const std::size_t length = std::min<std::size_t>(1 + (state >> 8) % 64, bytes.size());
        chunks.push_back(
            {static_cast<int>((state >> 24) % static_cast<unsigned>(plan.connections)), bytes.substr(0, length)});
        bytes.remove_prefix(length);
    }
    return chunks;
}

// Every write must go to a connection the registry still holds, as one line of JSON.
class Connections {
public:
    ClientHandle open() {
        // Handles are only compared, never dereferenced: fresh numbers keep
        // connections of different inputs apart.
        std::lock_guard lock(mutex_);
        const auto handle = reinterpret_cast<ClientHandle>(static_cast<std::uintptr_t>(++opened_) << 4);
        live_.insert(handle);
        return handle;
    }
    void forget(ClientHandle handle) {
        std::lock_guard lock(mutex_);
        live_.erase(handle);
    }
    void written(ClientHandle handle, std::string_view text) {
        {
            std::lock_guard lock(mutex_);
            if (!live_.contains(handle)) vexa::fuzz::failProperty("a reply went to a connection the hub has dropped");
        }
        if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1 ||
            !nlohmann::json::accept(text.substr(0, text.size() - 1))) {
            vexa::fuzz::failProperty("a reply is not one line of JSON: " + std::string(text));
        }
    }

private:
    std::mutex mutex_;
    std::set<ClientHandle> live_;
    std::uintptr_t opened_ = 0;
};

// Closed connections leave the registry only after their requests' time to
// live: the clock jumps past it while an input's connections are closed, and
// back once they are gone, so no offset piles up over millions of inputs.
std::atomic<std::int64_t> clockOffsetNs{0};

std::int64_t fuzzClock() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           clockOffsetNs.load();
}

Connections* connections = nullptr;
MessageHandler* hub = nullptr;

void closeAll(const std::vector<ClientHandle>& handles) {
    std::lock_guard lock(clientsMutex);
    clockOffsetNs = static_cast<std::int64_t>(2 * kTTLRequestMS) * 1000000;
    // Each call moves at most one record out of the registry.
    for (std::size_t pass = 0; pass <= handles.size(); ++pass) hub->ClientHandlerCloseInvalid();
    for (ClientHandle handle : handles) {
        if (hub->ClientHandlerFind(handle)) vexa::fuzz::failProperty("a closed connection stays in the registry");
        connections->forget(handle);
    }
    clockOffsetNs = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As the server runs: its schema, its log filter, its default workers.
    vexa::fuzz::discardLogs(kvo::log::warning);
    kvo::log::setTextFilter(redactClientKeys);
    ::setenv("VEXA_SERVER_ROOT", VEXA_SOURCE_DIR "/config", 1);
    ::unsetenv("VEXA_MAX_PIPELINE_THREAD_COUNT");
    VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
    setSteadyClockForTesting(fuzzClock);
    connections = new Connections;
    hub = new MessageHandler;
    if (!hub->Init([](ClientHandle handle, const char* text, std::size_t length) {
            connections->written(handle, std::string_view(text, length));
        })) {
        vexa::fuzz::failProperty("the hub does not start");
    }
    // Workers and the sender stop before the globals they use are destroyed,
    // and the hub goes with its schema, which a leak check at exit would
    // otherwise find only through rapidjson's tagged pointers.
    std::atexit([] {
        hub->Wait();
        delete hub;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Plan plan = planOf(data[0]);
    std::vector<ClientHandle> handles;
    for (int i = 0; i < plan.connections; ++i) {
        handles.push_back(connections->open());
        hub->ClientHandlerCreate(handles.back());
    }
    if (plan.firstKeyed) {
        std::lock_guard lock(clientsMutex);
        hub->ClientHandlerFind(handles[0])->SetClientKey(kKey, false);
    }
    // As the transport does: every chunk is fed and signalled; a connection
    // whose line grew too long is closed; the rest close at the end.
    std::vector<bool> open(handles.size(), true);
    const auto close = [&](int i) {
        open[i] = false;
        hub->ClientHandlerInvalidate(handles[i]);
        hub->SignalMessageBuilder();
    };
    for (const Chunk& chunk : chunksOf({reinterpret_cast<const char*>(data) + 1, size - 1}, plan)) {
        if (!open[chunk.connection]) continue;
        const bool keep = hub->FeedData(handles[chunk.connection], chunk.bytes.data(), chunk.bytes.size());
        hub->SignalMessageBuilder();
        if (!keep) close(chunk.connection);
    }
    for (int i = 0; i < plan.connections; ++i) {
        if (open[i]) close(i);
    }
    closeAll(handles);
    return 0;
}
