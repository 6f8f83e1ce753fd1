// The message schema check of every incoming and outgoing text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <rapidjson/document.h>
#include <rapidjson/schema.h>

// Deepest nesting of objects and arrays a schema may have: the validator
// library compiles a schema recursively, so each level costs stack. The
// deployed schema is 12 deep.
inline constexpr int kMaxSchemaDepth = 256;

// Why `schema` must not be given to the validator library, or empty when it
// may be: nested deeper than kMaxSchemaDepth, a local "$ref" that names a
// value other than an object, or a chain of "$ref", "allOf", "anyOf",
// "oneOf", "not" and schema "dependencies" that comes back to where it began
// without descending into the checked value (the library would recurse
// without end, while compiling or on the first text checked). The text says
// where, as URI fragments. Pure; never throws beyond allocation; any thread.
std::string schemaDocumentFault(const rapidjson::Value& schema);

// The message schema every incoming and outgoing text is checked against.
class JSONSchemaValidator {
public:
    // Loads "JsonSchemaFile" (default "jsonSchema.txt") from VEXA_SERVER_ROOT,
    // or the install folder when the variable is not set. False, with error
    // lines naming the file, when it cannot be read, is not one JSON value or
    // has a schemaDocumentFault. Start-up thread.
    bool Init();
    // True when `text` is one JSON value the schema accepts. Thread-safe.
    bool Validate(const std::string& text) const;
    // The verdict, and on a refusal the log lines, of Validate(compactJson(value)),
    // without writing and reading the text when the schema accepts the value.
    // Thread-safe.
    bool ValidateValue(const nlohmann::json& value) const;
    // The same for a value whose text is at hand: `text` is compactJson(value),
    // maybe followed by blanks such as the line feed that goes on the wire.
    bool ValidateValue(const nlohmann::json& value, const std::string& text) const;

    // ValidateValue without its log lines: on a refusal the lines it would
    // log are appended to `why`, for a caller that keeps a budget of them.
    // Thread-safe.
    bool CheckValue(const nlohmann::json& value, std::vector<std::string>& why) const;

private:
    bool ValidateEvents(const nlohmann::json& value) const;
    // The verdict on `text`, with the lines of a refusal appended to `why`.
    bool ValidateText(const std::string& text, std::vector<std::string>& why) const;

    // Picks the document for a value: the narrowest whose texts the value
    // holds where they tell branches apart, else the whole.
    const rapidjson::SchemaDocument& DocumentFor(const nlohmann::json& value) const;

    using Documents = std::map<std::string, std::shared_ptr<rapidjson::SchemaDocument>, std::less<>>;
    // A document of narrowRootOneOf and those narrowInnerOneOf cuts from it.
    struct Narrowed {
        std::shared_ptr<rapidjson::SchemaDocument> document;
        std::string property;
        std::string key;
        Documents byText;
    };

    std::shared_ptr<rapidjson::SchemaDocument> schemaDocument;
    // See narrowRootOneOf: the member and the documents per text.
    std::string narrowKey;
    std::map<std::string, Narrowed, std::less<>> narrowedDocuments;
    // Set when the schema holds regular expressions, whose compiled form is
    // not safe to share between threads: Validate then runs one at a time.
    bool serialiseValidation = false;
    mutable std::mutex regexMutex;
};
