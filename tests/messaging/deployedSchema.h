// The shipped config/jsonSchema.txt as the server loads it, for tests of what the server sends.
#pragma once

#include <cstdlib>
#include <memory>

#include "server/messaging/JSONSchemaValidator.h"

// A validator of the shipped schema, or nullptr when it does not load.
// Sets VEXA_SERVER_ROOT for the load and unsets it after; main thread.
inline std::unique_ptr<JSONSchemaValidator> loadDeployedSchema() {
    setenv("VEXA_SERVER_ROOT", VEXA_SOURCE_DIR "/config", 1);
    auto validator = std::make_unique<JSONSchemaValidator>();
    const bool loaded = validator->Init();
    unsetenv("VEXA_SERVER_ROOT");
    return loaded ? std::move(validator) : nullptr;
}
