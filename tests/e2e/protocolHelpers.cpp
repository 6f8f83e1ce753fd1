// Building and reading protocol lines in end-to-end tests.
#include "tests/e2e/protocolHelpers.h"

#include <cctype>

#include <gtest/gtest.h>

using nlohmann::json;

// The clientkey parameter is added only for a non-empty key. dump() writes compact JSON without
// line feeds, so the appended line feed is the only frame end.
std::string clientLine(int requestID, const std::string& requestType, const std::string& key) {
    json message = {{"msgtype", "client"}, {"requestid", requestID}, {"client", {{"requesttype", requestType}}}};
    if (!key.empty()) message["client"]["params"] = {{"clientkey", key}};
    return message.dump() + "\n";
}

// Unlike clientLine, the request always carries clientkey, even when empty; subscribe is added
// only when it is not null.
std::string requestLine(int requestID, const std::string& requestType, const std::string& key, const json& params,
                        const json& subscribe) {
    json message = {{"msgtype", "request"},
                    {"requestid", requestID},
                    {"request", {{"requesttype", requestType}, {"clientkey", key}, {"params", params}}}};
    if (!subscribe.is_null()) message["request"]["subscribe"] = subscribe;
    return message.dump() + "\n";
}

// A timeout or end of stream gives null JSON, which no expected reply equals. A line that is not
// JSON makes nlohmann's parse throw.
json readReply(LineClient& client, std::chrono::milliseconds timeout) {
    const auto line = client.readLine(timeout);
    if (!line) return json();
    return json::parse(*line);
}

// A key is exactly 32 characters, all lowercase hexadecimal digits.
static bool isKey(const json& value) {
    if (!value.is_string() || value.get<std::string>().size() != 32) return false;
    for (char c : value.get<std::string>()) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Checks are EXPECTs, so a bad reply is recorded but the test goes on. The caller then gets an
// empty string when no string key came back.
std::string connectClient(LineClient& client, int requestID) {
    client.send(clientLine(requestID, "connect"));
    const json reply = readReply(client);
    EXPECT_EQ(reply.value("requestid", 0), requestID) << reply;
    EXPECT_EQ(reply["progress"].value("status", ""), "complete") << reply;
    const json key = reply["progress"]["result"]["clientkey"];
    EXPECT_TRUE(isKey(key)) << reply;
    return key.is_string() ? key.get<std::string>() : "";
}

json failureReply(int requestID, const std::string& msg) {
    return {{"msgtype", "progress"},
            {"progress", {{"result", {{"msg", msg}}}, {"status", "failed"}}},
            {"requestid", requestID}};
}

json progressReply(int requestID, const std::string& status) {
    return {{"msgtype", "progress"}, {"progress", {{"status", status}}}, {"requestid", requestID}};
}

std::vector<std::string> JobResult::statuses() const {
    std::vector<std::string> out;
    for (const auto& p : progress) out.push_back(p["status"]);
    return out;
}

// Reads until this request's complete status or a worker failure, which is a failed status whose
// message begins with "Pipeline ". Any other failure is recorded and reading continues. Frames and
// objects of any request are kept, but progress of other requests is skipped and left out of
// order.
JobResult collectJob(LineClient& client, int requestID, std::chrono::milliseconds timeout) {
    JobResult result;
    for (;;) {
        // The timeout applies to each message, not to the whole job.
        const json message = readReply(client, timeout);
        if (message.is_null()) {
            ADD_FAILURE() << "no final progress for request " << requestID;
            return result;
        }
        const std::string type = message["msgtype"];
        if (type == "frame") result.frames.push_back(message["frame"]);
        // A batch is kept whole and its frames are also added one by one to frames.
        if (type == "framebatch") {
            result.batches.push_back(message["framebatch"]);
            for (const auto& f : message["framebatch"]) result.frames.push_back(f);
        }
        if (type == "object") result.objects.push_back(message["object"]);
        if (type != "progress") {
            result.order.push_back(type);
            continue;
        }
        if (message["requestid"] != requestID) continue;
        const json& p = message["progress"];
        result.progress.push_back(p);
        result.order.push_back(p["status"]);
        const bool workerFailure =
            p["status"] == "failed" && p.contains("result") && p["result"].value("msg", "").starts_with("Pipeline ");
        if (p["status"] == "complete" || workerFailure) return result;
    }
}

// A served ping gives exactly two replies, starting then complete, with nothing in between.
void expectPingServed(LineClient& client, const std::string& key, int requestID) {
    client.send(requestLine(requestID, "ping", key));
    EXPECT_EQ(readReply(client), progressReply(requestID, "starting"));
    EXPECT_EQ(readReply(client), progressReply(requestID, "complete"));
}
