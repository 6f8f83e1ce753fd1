// Random uids for client keys.
#pragma once

#include <string>

// A random version-4 uid as 32 lowercase hex digits, no dashes. Thread-safe.
// Throws std::runtime_error when the system's random source fails.
std::string generateUUID();
