// Masking client keys in message texts before they are logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Client keys are bearer secrets. `text` with every JSON "clientkey" text
// value masked down to its first 8 characters followed by "...", so message
// texts can be logged; nothing when no value needed masking. Pure; any thread.
std::optional<std::string> redactClientKeys(std::string_view text);
