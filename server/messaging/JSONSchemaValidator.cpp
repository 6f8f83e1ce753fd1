// Loading the message schema and checking texts against it.
#include "server/messaging/JSONSchemaValidator.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include "kvo/core/environment.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"

static const char* const kLogger = "root";

namespace {

// A file that cannot be opened reads as empty text, so the parse reports it.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string uriFragment(const rapidjson::Pointer& pointer) {
    rapidjson::StringBuffer buffer;
    pointer.StringifyUriFragment(buffer);
    return buffer.GetString();
}

// rapidjson's regex engine keeps its match state inside the compiled schema,
// so a schema with patterns cannot be shared by concurrent validations.
bool usesRegex(const rapidjson::Value& value) {
    if (value.IsObject()) {
        for (const auto& member : value.GetObject()) {
            const std::string key(member.name.GetString(), member.name.GetStringLength());
            if (key == "pattern" || key == "patternProperties") return true;
            if (usesRegex(member.value)) return true;
        }
    } else if (value.IsArray()) {
        for (const auto& element : value.GetArray())
            if (usesRegex(element)) return true;
    }
    return false;
}

}  // namespace

bool JSONSchemaValidator::Init() {
    const std::string name = configValue(configKeys::kJsonSchemaFile);
    const std::string root = kvo::getenv("VEXA_SERVER_ROOT", kvo::get_install_dir());
    const std::string path = root + "/" + name;
    KVO_LOG_INFO(kLogger, "JSONSchemaValidator::Init: pathSchemaFile=" << path);

    const std::string content = readWholeFile(path);
    KVO_LOG_INFO(kLogger, "JSONSchemaValidator::Init: schemaStringContent.size=" << content.size());

    rapidjson::Document document;
    document.Parse(content.c_str(), content.size());
    if (document.HasParseError()) {
        KVO_LOG_ERROR(kLogger,
                      "JSONSchemaValidator::Init: rapidjson::Document.Parse FAILED for pathSchemaFile=" << path);
        KVO_LOG_ERROR(kLogger, "JSONSchemaValidator::Init:    offset="
                                   << document.GetErrorOffset()
                                   << "  error=" << rapidjson::GetParseError_En(document.GetParseError()));
        return false;
    }
    serialiseValidation = usesRegex(document);
    schemaDocument = std::make_shared<rapidjson::SchemaDocument>(document);
    return true;
}

bool JSONSchemaValidator::Validate(const std::string& text) const {
    if (!schemaDocument) {
        KVO_LOG_ERROR(kLogger, "JSONSchemaValidator::Validate: NO schema  jsonAsString=" << text);
        return false;
    }
    std::unique_lock<std::mutex> lock(regexMutex, std::defer_lock);
    if (serialiseValidation) lock.lock();

    rapidjson::SchemaValidator validator(*schemaDocument);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    // Iterative: a deeply nested text must not exhaust the caller's stack.
    rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, validator);
    // The reader takes a NUL byte for the end of the text; whatever follows
    // one is content it never saw, so the text is not a single value.
    if (!result.IsError() && stream.Tell() != text.size())
        result.Set(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
    if (result.IsError()) {
        KVO_LOG_ERROR(kLogger,
                      "JSONSchemaValidator::Validate: rapidjson::Reader.Parse FAILED for jsonAsString=" << text);
        KVO_LOG_ERROR(kLogger, "JSONSchemaValidator::Validate:    offset="
                                   << result.Offset() << "  error=" << rapidjson::GetParseError_En(result.Code()));
        return false;
    }
    if (validator.IsValid()) return true;

    KVO_LOG_ERROR(
        kLogger, "JSONSchemaValidator::Validate: Invalid schema: " << uriFragment(validator.GetInvalidSchemaPointer()));
    KVO_LOG_ERROR(kLogger, "JSONSchemaValidator::Validate: Invalid keyword: " << validator.GetInvalidSchemaKeyword());
    KVO_LOG_ERROR(kLogger, "JSONSchemaValidator::Validate: Invalid document: "
                               << uriFragment(validator.GetInvalidDocumentPointer()));
    return false;
}
