// Reading the server's log files in end-to-end tests.
#include "tests/e2e/logFiles.h"

#include <fstream>
#include <iterator>
#include <thread>

// A file that cannot be opened leaves the stream failed, which yields an empty string.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rereads the whole file every 20 ms and returns the last text whether or not the piece arrived,
// so the caller must check for it.
std::string waitForFileText(const std::filesystem::path& path, const std::string& piece,
                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text = fileText(path);
    while (text.find(piece) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = fileText(path);
    }
    return text;
}
