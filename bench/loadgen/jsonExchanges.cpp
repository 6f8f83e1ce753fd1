// The JSON conversations: the server's ping, and the same request lines to the anchor.
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bench/loadgen/exchangeKinds.hpp"

namespace vexa::load {

namespace {

using nlohmann::json;

const json::json_pointer kType("/msgtype");
const json::json_pointer kStatus("/progress/status");
const json::json_pointer kKey("/progress/result/clientkey");
// Keys are 32 hexadecimal digits; the anchor never reads it.
const std::string kAnchorKey = "\"" + std::string(32, '0') + "\"";

// The text at `at`, or "" when it is missing or not a text.
std::string_view textAt(const json& message, const json::json_pointer& at) {
    if (!message.contains(at)) return {};
    const json& value = message.at(at);
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// A connection's request ids: fresh every time, as the server drops repeats.
class RequestIds {
public:
    std::int32_t next() {
        if (last == std::numeric_limits<std::int32_t>::max()) throw std::overflow_error("request ids used up");
        return ++last;
    }
    std::int32_t current() const { return last; }
    std::string name() const { return "request " + std::to_string(last); }

private:
    std::int32_t last = 0;
};

// Written by hand: the line is sent tens of thousands of times a second.
void writePingRequest(std::string& out, std::int32_t id, const std::string& keyJson) {
    out.assign(R"({"msgtype":"request","requestid":)");
    out += std::to_string(id);
    out += R"(,"request":{"requesttype":"ping","clientkey":)";
    out += keyJson;
    out +=
        ","
        R"("params":{}}})"
        "\n";
}

bool carriesID(const json& reply, std::int32_t id) {
    const auto found = reply.find("requestid");
    return found != reply.end() && found->is_number_integer() && found->get<std::int64_t>() == id;
}

class PingExchange : public Exchange {
public:
    const std::string& nextRequest() override {
        const std::int32_t id = ids.next();
        if (keyJson.empty()) {
            json connect = {{"msgtype", "client"}, {"requestid", id}, {"client", {{"requesttype", "connect"}}}};
            request = connect.dump() + "\n";
            awaiting = Awaiting::Key;
        } else {
            writePingRequest(request, id, keyJson);
            awaiting = Awaiting::Starting;
        }
        return request;
    }

    Verdict onLine(std::string_view line) override {
        const json reply = json::parse(line, nullptr, false);
        if (!reply.is_object()) return refuse(ids.name() + ": reply is not a JSON object: " + quoteLine(line));
        if (!carriesID(reply, ids.current())) return refuse(ids.name() + ": reply of another id: " + quoteLine(line));
        const Stage& stage = kStages[static_cast<int>(awaiting)];
        if (textAt(reply, kType) != "progress" || textAt(reply, kStatus) != stage.status) {
            return refuse(ids.name() + ": expected status " + stage.status + ", got " + quoteLine(line));
        }
        if (awaiting == Awaiting::Key) {
            const std::string_view key = textAt(reply, kKey);
            if (key.empty()) return refuse(ids.name() + ": connect gave no client key: " + quoteLine(line));
            keyJson = json(key).dump();
        }
        awaiting = stage.then;
        return awaiting == Awaiting::Nothing ? Verdict::Done : Verdict::More;
    }

private:
    enum class Awaiting { Key, Starting, Complete, Nothing };
    struct Stage {
        const char* status;
        Awaiting then;
    };
    static constexpr Stage kStages[] = {
        {"complete", Awaiting::Nothing},
        {"starting", Awaiting::Complete},
        {"complete", Awaiting::Nothing},
    };

    RequestIds ids;
    Awaiting awaiting = Awaiting::Nothing;
    std::string keyJson;
    std::string request;
};

// Parses every reply as the ping kind does, so the two kinds cost the client
// the same and their ratio is the server's alone.
class AnchorExchange : public Exchange {
public:
    const std::string& nextRequest() override {
        writePingRequest(request, ids.next(), kAnchorKey);
        linesLeft = 2;
        return request;
    }

    Verdict onLine(std::string_view line) override {
        const json reply = json::parse(line, nullptr, false);
        if (!reply.is_object() || textAt(reply, kType) != "progress") {
            return refuse(ids.name() + ": expected a progress line, got " + quoteLine(line));
        }
        return --linesLeft == 0 ? Verdict::Done : Verdict::More;
    }

private:
    RequestIds ids;
    int linesLeft = 0;
    std::string request;
};

}  // namespace

std::unique_ptr<Exchange> makePingExchange() { return std::make_unique<PingExchange>(); }
std::unique_ptr<Exchange> makeAnchorExchange() { return std::make_unique<AnchorExchange>(); }

}  // namespace vexa::load
