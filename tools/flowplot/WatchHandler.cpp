// The watched file's saves start a plot.
#include "tools/flowplot/WatchHandler.hpp"

namespace flowplot {

void WatchHandler::handleFileAction(std::uint32_t, const std::string&, const std::string& fileName, int action) {
    const bool saved = action == kvo::FileAction::Modified || action == kvo::FileAction::MovedIn;
    if (saved && fileName == fileName_) callback_();
}

}  // namespace flowplot
