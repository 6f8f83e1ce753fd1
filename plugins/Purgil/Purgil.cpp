// The face deletion plug-in: registers the sub-pipeline "Purgil" while the library loads.
#include "plugins/common/SubpipelineGraph.hpp"

namespace {

using vexa::plugins::SubpipelineGraph;

// Deletes every feature row whose key is in ${id} from ${dbTable} at ${dbURL}.
constexpr SubpipelineGraph kPurgil{
    "Purgil",
    {
        {"DatabaseDeleteFeatures",
         {{"foreignKey", "${id}"}},
         {},
         {{"dbTable", "${dbTable}"},
          {"dbURL", "${dbURL}"},
          {"dbBackend", "SQLite"},
          {"dbPassword", "\"\""},
          {"dbUsername", "\"\""}}},
    },
    {},
};

void registerPurgilSubpipeline() { vexa::plugins::registerSubpipelineGraph(kPurgil); }

// The library's only effect: it runs while the library is being loaded.
const bool registered = (registerPurgilSubpipeline(), true);

}  // namespace
