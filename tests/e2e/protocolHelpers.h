// Building and reading protocol lines in end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/support/HangGuard.h"

std::string clientLine(int requestID, const std::string& requestType, const std::string& key = "");
std::string requestLine(int requestID, const std::string& requestType, const std::string& key,
                        const nlohmann::json& params = nlohmann::json::object(),
                        const nlohmann::json& subscribe = nullptr);
// The next line parsed, or null on timeout.
nlohmann::json readReply(LineClient& client, std::chrono::milliseconds timeout = vexa::test::kHangGuard);
// Sends "connect" and returns the key it was given (checked to be 32 lowercase hex digits).
std::string connectClient(LineClient& client, int requestID);
// {"msgtype":"progress","progress":{"result":{"msg":msg},"status":"failed"},"requestid":id}
nlohmann::json failureReply(int requestID, const std::string& msg);
nlohmann::json progressReply(int requestID, const std::string& status);
// Sends a ping under `key` and expects its "starting" and "complete", in order.
void expectPingServed(LineClient& client, const std::string& key, int requestID);

// What one video job sent until the worker's last word on it.
struct JobResult {
    std::vector<nlohmann::json> frames;    // frame payloads in arrival order, batched ones included
    std::vector<nlohmann::json> batches;   // framebatch arrays
    std::vector<nlohmann::json> objects;   // object payloads in arrival order
    std::vector<nlohmann::json> progress;  // this request's progress payloads
    std::vector<std::string> order;        // message types, and progress statuses, in arrival order
    std::vector<std::string> statuses() const;
};
// Reads until the request's "complete" or the worker's failure ("Pipeline ...");
// a test failure naming `requestID` on timeout.
JobResult collectJob(LineClient& client, int requestID, std::chrono::milliseconds timeout = vexa::test::kHangGuard);
