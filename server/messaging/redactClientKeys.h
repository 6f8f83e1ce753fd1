// Masking client keys in message texts before they are logged.
#pragma once

#include <string>

// Client keys are bearer secrets. Masks every JSON "clientkey" text value in
// `text` down to its first 8 characters followed by "...", so message texts
// can be logged.
std::string redactClientKeys(const std::string& text);
