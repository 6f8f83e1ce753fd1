// Fuzzes the message schema check with message texts against the deployed schema.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/common/discardLogs.h"
#include "fuzz/common/fuzzTarget.h"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/JSONSchemaValidator.h"

namespace {

JSONSchemaValidator validator;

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
    return 0;
}
