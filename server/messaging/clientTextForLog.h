// How a log line shows text a client sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The most bytes of a client's text one log line shows.
inline constexpr std::size_t kClientTextLogBytes = 200;

// `text` whole when it is short; else its first kClientTextLogBytes (never
// ending inside a UTF-8 character) and " ... (<n> bytes)", so a client's
// message costs the log a short line whatever its size. Any thread.
std::string clientTextForLog(std::string_view text);

// clientTextForLog of a parsed message as compactJson writes it.
std::string clientMessageForLog(const nlohmann::json& message);
