// File-system questions the server asks of client-given paths.
#pragma once

#include <string>

// Whether the file system reports any object at `path` (a folder counts);
// false on any error. Never throws; any thread.
bool pathExists(const std::string& path) noexcept;

// Whether `path` names a regular file, after following symbolic links (not a
// folder, FIFO, socket or device); false on any error. Never throws; any thread.
bool isRegularFile(const std::string& path) noexcept;
