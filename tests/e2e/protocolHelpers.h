// Building and reading protocol lines in end-to-end tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"

std::string clientLine(int requestID, const std::string& requestType, const std::string& key = "");
std::string requestLine(int requestID, const std::string& requestType, const std::string& key,
                        const nlohmann::json& params = nlohmann::json::object(),
                        const nlohmann::json& subscribe = nullptr);
// The next line parsed, or null on timeout.
nlohmann::json readReply(LineClient& client, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Sends "connect" and returns the key it was given (checked to be 32 lowercase hex digits).
std::string connectClient(LineClient& client, int requestID);
// {"msgtype":"progress","progress":{"result":{"msg":msg},"status":"failed"},"requestid":id}
nlohmann::json failureReply(int requestID, const std::string& msg);
nlohmann::json progressReply(int requestID, const std::string& status);
