// Fuzzes the message schema check with message texts against the deployed schema.
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/common/discardLogs.h"
#include "fuzz/common/fuzzTarget.h"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/JSONSchemaValidator.h"
#include "server/messaging/jsonDepth.h"
#include "server/messaging/jsonText.h"

namespace {

JSONSchemaValidator validator;

// As deep as the hub parses a line.
constexpr int kMaxParsedDepth = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vexa::fuzz::discardLogs(kvo::log::warning);
    // The schema and configuration the server ships, read as the server reads them.
    ::setenv("VEXA_SERVER_ROOT", VEXA_SOURCE_DIR "/config", 1);
    VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
    if (!validator.Init()) vexa::fuzz::failProperty("the deployed schema does not load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool valid = validator.Validate(text);
    // Whatever follows a NUL byte the reader never sees, so such a text is never one message.
    if (valid && std::memchr(data, 0, size) != nullptr) vexa::fuzz::failProperty("a text holding NUL passed");
    // The hub checks the value it parsed, against a schema narrowed by the
    // value's texts: the verdict must be the whole schema's on its text.
    if (nestsDeeperThan(text, kMaxParsedDepth)) return 0;
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded() && validator.ValidateValue(value) != validator.Validate(compactJson(value)))
        vexa::fuzz::failProperty("a parsed value got another verdict than its text");
    return 0;
}
