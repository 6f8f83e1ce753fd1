// How a log line shows a message a client sent.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// kvo::log::clientTextForLog of a parsed message as compactJson writes it.
// Any thread; throws only on allocation failure.
std::string clientMessageForLog(const nlohmann::json& message);
