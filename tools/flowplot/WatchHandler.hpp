// Re-plots when the watched file has been saved.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kvo/apptools/FileWatcher.hpp"

namespace flowplot {

// Runs the plot callback when the watched file (by its name inside the
// watched folder) was written and closed, or moved into place by a save
// through rename; ignores every other file and action. Called on the
// thread that runs kvo::FileWatcher::update.
class WatchHandler : public kvo::FileWatchListener {
public:
    WatchHandler(std::string fileName, std::function<void()> callback)
        : fileName_(std::move(fileName)), callback_(std::move(callback)) {}

    void handleFileAction(std::uint32_t watchId, const std::string& directory, const std::string& fileName,
                          int action) override;

private:
    std::string fileName_;
    std::function<void()> callback_;
};

}  // namespace flowplot
