// Capturing the log lines of a test, to assert on what was logged.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace vexa::test {

// While alive, every log line goes to a temporary file of its own at the most
// detailed level; the previous level and destinations come back afterwards.
class LogCapture {
public:
    struct Line {
        std::string level;  // empty when the line does not have the sink's layout
        std::string text;
        bool operator==(const Line&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Line& line) {
            return out << '[' << line.level << "] " << line.text;
        }
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& path() const { return path_; }
    // Everything logged so far, line feeds included.
    std::string text() const;
    bool contains(const std::string& piece) const;
    // One entry per logged line, with the sink's prefix taken apart.
    std::vector<Line> lines() const;
    bool has(const std::string& level, const std::string& text) const;
    std::size_t countContaining(const std::string& piece) const;
    bool hasLineEndingWith(const std::string& tail) const;
    // Forgets what was logged so far; the sink appends, so it keeps writing.
    // The sums of earlier lines are written first, and every log site starts
    // with a fresh budget, as it does on constructing a capture.
    void clear() const;

private:
    int previousLevel_;
    std::string path_;
};

}  // namespace vexa::test
