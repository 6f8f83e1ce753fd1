// Dropping nodes whose outputs nobody reads.
#include "kvo/engine/optimisePipeline.hpp"

#include <algorithm>

namespace kvo {

bool writesOnlyUnreadStreams(const PipelineConfig& config, std::size_t index) {
    // Recomputes all stream information on each call; the three-argument overload lets a caller
    // reuse it.
    return writesOnlyUnreadStreams(config, index, config.getAllStreamInfo());
}

// True only if the node writes at least one stream and none of them is read by another node or
// exposed. A node whose outputs are all "-", or that has none, is kept.
bool writesOnlyUnreadStreams(const PipelineConfig& config, std::size_t index,
                             const std::map<std::string, PipelineConfig::StreamInfo>& streams) {
    const auto& exposed = config.getExposedOutputs();
    bool writes = false;
    for (const auto& [port, text] : config.getNodes().at(index).getOutputs()) {
        if (text == PipelineConfig::kDiscard) continue;
        writes = true;
        const std::string stream = config.boundStream(text);
        const auto& readers = streams.at(stream).consumers;
        // A node reading its own output still counts as unread.
        if (std::any_of(readers.begin(), readers.end(), [&](std::size_t r) { return r != index; })) return false;
        if (std::any_of(exposed.begin(), exposed.end(), [&](const auto& e) { return e.name == stream; })) return false;
    }
    return writes;
}

std::size_t optimisePipeline(PipelineConfig& config) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < config.getNodes().size();) {
        if (!writesOnlyUnreadStreams(config, i)) {
            ++i;
            continue;
        }
        config.removeNode(i);
        ++removed;
        // Removing a reader can leave an earlier writer unread.
        i = 0;
    }
    return removed;
}

}  // namespace kvo
