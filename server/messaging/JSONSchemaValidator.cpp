// Loading the message schema and checking texts against it.
#include "server/messaging/JSONSchemaValidator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/pointer.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include "kvo/core/environment.hpp"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/jsonText.h"
#include "server/messaging/schemaNarrowing.h"

static const char* const kLogger = "root";

namespace {

using rapidjson::SizeType;
using rapidjson::Value;

// Validation state comes from a pool over a buffer of the calling thread, so
// checking a message costs no heap allocation unless its state outgrows it.
using StatePool = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using PooledValidator = rapidjson::GenericSchemaValidator<rapidjson::SchemaDocument,
                                                          rapidjson::BaseReaderHandler<rapidjson::UTF8<>>, StatePool>;
constexpr std::size_t kStateBufferBytes = 32 * 1024;

StatePool& threadStatePool() {
    alignas(std::max_align_t) thread_local char buffer[kStateBufferBytes];
    thread_local StatePool pool(buffer, sizeof buffer);
    return pool;
}

// Runs `check` on a validator over `document` from the calling thread's
// pool, holding `regexMutex` when the schema's patterns cannot be shared.
template <class Check>
bool withValidator(const rapidjson::SchemaDocument& document, std::mutex& regexMutex, bool serialise, Check check) {
    std::unique_lock<std::mutex> lock(regexMutex, std::defer_lock);
    if (serialise) lock.lock();
    StatePool& pool = threadStatePool();
    pool.Clear();  // the previous validator, gone, was the pool's only user
    PooledValidator validator(document, &pool);
    return check(validator);
}

// Deeper values are checked through their text, whose reader keeps its own stack.
constexpr int kMaxEventDepth = 128;

bool isValidUtf8(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return true;
    }
    rapidjson::StringStream in(text.c_str());
    while (static_cast<std::size_t>(in.Tell()) < text.size()) {
        unsigned codepoint = 0;
        if (!rapidjson::UTF8<>::Decode(in, &codepoint)) return false;
    }
    return static_cast<std::size_t>(in.Tell()) == text.size();
}

// The events rapidjson's reader gives for compactJson(value), in the same
// order: integers by sign and width as the reader classifies their digits,
// NaN and infinities as the null the text shows. False when the handler
// stops, or when the text would differ from the value (a string that is not
// valid UTF-8 is written with replacement characters; binary values), which
// the caller then checks through the text.
template <class Handler>
bool feedEvents(const nlohmann::json& value, Handler& handler, int depth = 0) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: return handler.Null();
        case Type::boolean: return handler.Bool(value.get<bool>());
        case Type::number_integer: {
            const auto n = value.get<std::int64_t>();
            if (n >= 0) {
                return n <= UINT32_MAX ? handler.Uint(static_cast<unsigned>(n))
                                       : handler.Uint64(static_cast<std::uint64_t>(n));
            }
            return n >= INT32_MIN ? handler.Int(static_cast<int>(n)) : handler.Int64(n);
        }
        case Type::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            return n <= UINT32_MAX ? handler.Uint(static_cast<unsigned>(n)) : handler.Uint64(n);
        }
        case Type::number_float: {
            const auto n = value.get<double>();
            return std::isfinite(n) ? handler.Double(n) : handler.Null();
        }
        case Type::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (!isValidUtf8(text)) return false;
            return handler.String(text.data(), static_cast<SizeType>(text.size()), true);
        }
        case Type::object: {
            if (depth >= kMaxEventDepth || !handler.StartObject()) return false;
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!isValidUtf8(key) || !handler.Key(key.data(), static_cast<SizeType>(key.size()), true) ||
                    !feedEvents(member, handler, depth + 1)) {
                    return false;
                }
            }
            return handler.EndObject(static_cast<SizeType>(value.size()));
        }
        case Type::array: {
            if (depth >= kMaxEventDepth || !handler.StartArray()) return false;
            for (const auto& element : value) {
                if (!feedEvents(element, handler, depth + 1)) return false;
            }
            return handler.EndArray(static_cast<SizeType>(value.size()));
        }
        default: return false;  // binary or discarded
    }
}

// A file that cannot be opened reads as empty text, so the parse reports it.
// Nullopt, with `why`, when `path` is a folder or reading it fails.
std::optional<std::string> readWholeFile(const std::string& path, std::string& why) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        why = "is a folder";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    }
}

std::string uriFragment(const rapidjson::Pointer& pointer) {
    rapidjson::StringBuffer buffer;
    pointer.StringifyUriFragment(buffer);
    return buffer.GetString();
}

// rapidjson's regex engine keeps its match state inside the compiled schema,
// so a schema with patterns cannot be shared by concurrent validations.
bool usesRegex(const Value& value) {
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

// Where a container of the schema sits: its parent and its name or index there.
struct Place {
    const Value* parent = nullptr;
    const Value* name = nullptr;  // the member name when the parent is an object
    SizeType index = 0;
};

// Every container of a schema by address, and its objects, the root first.
struct SchemaMap {
    std::unordered_map<const Value*, Place> places;
    std::vector<const Value*> objects;
};

std::string fragmentOf(const Value* value, const SchemaMap& map) {
    std::vector<const Place*> steps;
    for (auto found = map.places.find(value); found != map.places.end() && found->second.parent;
         found = map.places.find(found->second.parent)) {
        steps.push_back(&found->second);
    }
    rapidjson::Pointer pointer;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        const Place& place = **step;
        pointer = place.name ? pointer.Append(place.name->GetString(), place.name->GetStringLength())
                             : pointer.Append(place.index);
    }
    return uriFragment(pointer);
}

// Maps the containers without recursion; the fault at the first one nested
// deeper than kMaxSchemaDepth.
std::string mapContainers(const Value& root, SchemaMap& map) {
    struct Pending {
        const Value* value;
        int depth;
    };
    std::vector<Pending> pending{{&root, 1}};
    map.places[&root] = {};
    auto visit = [&](const Value& child, Place place, int depth) {
        if (!child.IsObject() && !child.IsArray()) return;
        map.places[&child] = place;
        pending.push_back({&child, depth});
    };
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        const Value& value = *next.value;
        if (!value.IsObject() && !value.IsArray()) continue;
        if (next.depth > kMaxSchemaDepth) {
            return "nested deeper than " + std::to_string(kMaxSchemaDepth) + " levels at " + fragmentOf(&value, map);
        }
        // Children are stacked last first, so objects come in document order.
        if (value.IsObject()) {
            map.objects.push_back(&value);
            for (auto member = value.MemberEnd(); member != value.MemberBegin();) {
                --member;
                visit(member->value, {&value, &member->name}, next.depth + 1);
            }
        } else {
            for (SizeType i = value.Size(); i > 0; --i) visit(value[i - 1], {&value, nullptr, i - 1}, next.depth + 1);
        }
    }
    return {};
}

// The keywords whose schemas the library applies to the checked value itself.
enum class Holds { kList, kOne, kMap };
constexpr struct {
    const char* keyword;
    Holds holds;
} kSameValueKeywords[] = {
    {"allOf", Holds::kList}, {"anyOf", Holds::kList},       {"oneOf", Holds::kList},
    {"not", Holds::kOne},    {"dependencies", Holds::kMap},
};

// The schemas applied to the same value as `schema`; the fault when its
// reference names something other than an object.
std::string sameValueSchemas(const Value& schema, const Value& root, const SchemaMap& map,
                             std::vector<const Value*>& next) {
    if (const LocalRef ref = localRef(schema, root); ref.isRef) {
        if (!ref.target) return {};
        if (!ref.target->IsObject())
            return "\"$ref\": \"" + ref.text + "\" at " + fragmentOf(&schema, map) + " names no object";
        next.push_back(ref.target);
        return {};
    }
    auto add = [&next](const Value& value) {
        if (value.IsObject()) next.push_back(&value);
    };
    for (const auto& [keyword, holds] : kSameValueKeywords) {
        const auto found = schema.FindMember(keyword);
        if (found == schema.MemberEnd()) continue;
        const Value& value = found->value;
        switch (holds) {
            case Holds::kList:
                if (value.IsArray())
                    for (const Value& element : value.GetArray()) add(element);
                break;
            case Holds::kOne: add(value); break;
            case Holds::kMap:
                if (value.IsObject())
                    for (const auto& member : value.GetObject()) add(member.value);
                break;
        }
    }
    return {};
}

// A depth-first search from every object, without recursion: meeting an
// object that is still on the path closes a cycle.
std::string referenceFault(const Value& root, const SchemaMap& map) {
    enum class Mark { kOnPath, kDone };
    std::unordered_map<const Value*, Mark> marks;
    struct Step {
        const Value* schema;
        std::vector<const Value*> next;
        std::size_t taken = 0;
    };
    std::vector<Step> path;
    auto enter = [&](const Value* schema) {
        Step step{schema, {}};
        std::string fault = sameValueSchemas(*schema, root, map, step.next);
        marks[schema] = Mark::kOnPath;
        path.push_back(std::move(step));
        return fault;
    };
    for (const Value* start : map.objects) {
        if (marks.contains(start)) continue;
        if (std::string fault = enter(start); !fault.empty()) return fault;
        while (!path.empty()) {
            Step& step = path.back();
            if (step.taken == step.next.size()) {
                marks[step.schema] = Mark::kDone;
                path.pop_back();
                continue;
            }
            const Value* next = step.next[step.taken++];
            const auto mark = marks.find(next);
            if (mark == marks.end()) {
                if (std::string fault = enter(next); !fault.empty()) return fault;
            } else if (mark->second == Mark::kOnPath) {
                std::string cycle = "reference cycle";
                auto from = std::find_if(path.begin(), path.end(), [next](const Step& s) { return s.schema == next; });
                for (; from != path.end(); ++from) cycle += " " + fragmentOf(from->schema, map) + " ->";
                return cycle + " " + fragmentOf(next, map);
            }
        }
    }
    return {};
}

}  // namespace

std::string schemaDocumentFault(const rapidjson::Value& schema) {
    SchemaMap map;
    if (std::string fault = mapContainers(schema, map); !fault.empty()) return fault;
    return referenceFault(schema, map);
}

bool JSONSchemaValidator::Init() {
    const std::string name = configValue(configKeys::kJsonSchemaFile);
    const std::string root = kvo::getenv("VEXA_SERVER_ROOT", kvo::get_install_dir());
    const std::string path = root + "/" + name;
    KVO_LOG_INFO(kLogger, "JSONSchemaValidator::Init: pathSchemaFile=" << path);

    std::string why;
    const std::optional<std::string> content = readWholeFile(path, why);
    if (!content) {
        KVO_LOG_ERROR(kLogger,
                      "JSONSchemaValidator::Init: FAILED to read pathSchemaFile=" << path << "  error=" << why);
        return false;
    }
    KVO_LOG_INFO(kLogger, "JSONSchemaValidator::Init: schemaStringContent.size=" << content->size());

    rapidjson::Document document;
    // Iterative: a deeply nested file must not exhaust the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(content->c_str(), content->size());
    if (document.HasParseError()) {
        KVO_LOG_ERROR(kLogger,
                      "JSONSchemaValidator::Init: rapidjson::Document.Parse FAILED for pathSchemaFile=" << path);
        KVO_LOG_ERROR(kLogger, "JSONSchemaValidator::Init:    offset="
                                   << document.GetErrorOffset()
                                   << "  error=" << rapidjson::GetParseError_En(document.GetParseError()));
        return false;
    }
    if (const std::string fault = schemaDocumentFault(document); !fault.empty()) {
        KVO_LOG_ERROR(kLogger, "JSONSchemaValidator::Init: REFUSED pathSchemaFile=" << path << "  error=" << fault);
        return false;
    }
    serialiseValidation = usesRegex(document);
    schemaDocument = std::make_shared<rapidjson::SchemaDocument>(document);
    NarrowedSchemas narrowed = narrowRootOneOf(document);
    narrowKey = narrowed.key;
    for (auto& [text, narrowedDocument] : narrowed.byText) {
        // The copies sit deeper than what they copy: a document that would
        // not be safe to compile is left out, and its values checked wider.
        if (!schemaDocumentFault(narrowedDocument).empty()) continue;
        Narrowed& entry = narrowedDocuments[text];
        entry.document = std::make_shared<rapidjson::SchemaDocument>(narrowedDocument);
        InnerNarrowing inner = narrowInnerOneOf(narrowedDocument);
        entry.property = inner.property;
        entry.key = inner.key;
        for (auto& [innerText, innerDocument] : inner.byText) {
            if (!schemaDocumentFault(innerDocument).empty()) continue;
            entry.byText.emplace(innerText, std::make_shared<rapidjson::SchemaDocument>(innerDocument));
        }
    }
    return true;
}

namespace {

// Reads `text` into `validator`; the verdict, and the error lines of a
// refusal appended to `why`.
bool checkText(const std::string& text, PooledValidator& validator, std::vector<std::string>& why) {
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    // Iterative: a deeply nested text must not exhaust the caller's stack.
    rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, validator);
    // The reader takes a NUL byte for the end of the text; whatever follows
    // one is content it never saw, so the text is not a single value.
    if (!result.IsError() && stream.Tell() != text.size())
        result.Set(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
    if (result.IsError()) {
        why.push_back("JSONSchemaValidator::Validate: rapidjson::Reader.Parse FAILED for jsonAsString=" +
                      kvo::log::clientTextForLog(text));
        why.push_back("JSONSchemaValidator::Validate:    offset=" + std::to_string(result.Offset()) +
                      "  error=" + rapidjson::GetParseError_En(result.Code()));
        return false;
    }
    if (validator.IsValid()) return true;

    why.push_back("JSONSchemaValidator::Validate: Invalid schema: " + uriFragment(validator.GetInvalidSchemaPointer()));
    why.push_back(std::string("JSONSchemaValidator::Validate: Invalid keyword: ") +
                  validator.GetInvalidSchemaKeyword());
    why.push_back("JSONSchemaValidator::Validate: Invalid document: " +
                  kvo::log::clientTextForLog(uriFragment(validator.GetInvalidDocumentPointer())));
    return false;
}

}  // namespace

bool JSONSchemaValidator::ValidateValue(const nlohmann::json& value) const {
    // Anything but a plain acceptance goes through the text, so a refusal
    // is logged with the offsets and texts of the reader.
    return ValidateEvents(value) || Validate(compactJson(value));
}

bool JSONSchemaValidator::ValidateValue(const nlohmann::json& value, const std::string& text) const {
    return ValidateEvents(value) || Validate(text);
}

bool JSONSchemaValidator::ValidateEvents(const nlohmann::json& value) const {
    if (!schemaDocument) return false;
    return withValidator(DocumentFor(value), regexMutex, serialiseValidation, [&value](PooledValidator& validator) {
        return feedEvents(value, validator) && validator.IsValid();
    });
}

namespace {

// The entry of `table` named by the text `value` holds as `key`, or nullptr
// when `value` is no object, holds no text there or one the table lacks.
template <class Table>
const typename Table::mapped_type* byMemberText(const Table& table, const nlohmann::json& value,
                                                const std::string& key) {
    if (key.empty() || !value.is_object()) return nullptr;
    const auto member = value.find(key);
    if (member == value.end() || !member->is_string()) return nullptr;
    const auto found = table.find(member->get_ref<const std::string&>());
    return found == table.end() ? nullptr : &found->second;
}

}  // namespace

const rapidjson::SchemaDocument& JSONSchemaValidator::DocumentFor(const nlohmann::json& value) const {
    const Narrowed* narrowed = byMemberText(narrowedDocuments, value, narrowKey);
    if (!narrowed) return *schemaDocument;
    if (narrowed->property.empty()) return *narrowed->document;
    const auto property = value.find(narrowed->property);
    if (property == value.end()) return *narrowed->document;
    const auto* inner = byMemberText(narrowed->byText, *property, narrowed->key);
    return inner ? **inner : *narrowed->document;
}

bool JSONSchemaValidator::Validate(const std::string& text) const {
    std::vector<std::string> why;
    const bool valid = ValidateText(text, why);
    for (const std::string& line : why) KVO_LOG_ERROR(kLogger, line);
    return valid;
}

bool JSONSchemaValidator::CheckValue(const nlohmann::json& value, std::vector<std::string>& why) const {
    return ValidateEvents(value) || ValidateText(compactJson(value), why);
}

bool JSONSchemaValidator::ValidateText(const std::string& text, std::vector<std::string>& why) const {
    if (!schemaDocument) {
        why.push_back("JSONSchemaValidator::Validate: NO schema  jsonAsString=" + kvo::log::clientTextForLog(text));
        return false;
    }
    return withValidator(*schemaDocument, regexMutex, serialiseValidation,
                         [&](PooledValidator& validator) { return checkText(text, validator, why); });
}
