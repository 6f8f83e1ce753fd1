// The message schema check of every incoming and outgoing text.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/schema.h>

// The message schema every incoming and outgoing text is checked against.
class JSONSchemaValidator {
public:
    // Loads "JsonSchemaFile" (default "jsonSchema.txt") from VEXA_SERVER_ROOT,
    // or the install folder when the variable is not set.
    bool Init();
    // True when `text` is one JSON value the schema accepts. Thread-safe.
    bool Validate(const std::string& text) const;

private:
    std::shared_ptr<rapidjson::SchemaDocument> schemaDocument;
    // Set when the schema holds regular expressions, whose compiled form is
    // not safe to share between threads: Validate then runs one at a time.
    bool serialiseValidation = false;
    mutable std::mutex regexMutex;
};
