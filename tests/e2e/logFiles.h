// Reading the server's log files in end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/HangGuard.h"

// The whole file; empty when it cannot be read.
std::string fileText(const std::filesystem::path& path);

// The file's text once it holds `piece`, or its text when `timeout` passed
// first. The log is written by a thread of its own, a little after the fact.
std::string waitForFileText(const std::filesystem::path& path, const std::string& piece,
                            std::chrono::milliseconds timeout = vexa::test::kHangGuard);
