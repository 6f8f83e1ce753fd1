// Narrowing a schema's "oneOf" by the member that tells its branches apart.
#include "server/messaging/schemaNarrowing.h"

#include <cstring>
#include <optional>
#include <vector>

#include <rapidjson/pointer.h>

using rapidjson::SizeType;
using rapidjson::Value;

LocalRef localRef(const Value& schema, const Value& root) {
    if (!schema.IsObject()) return {};
    const auto ref = schema.FindMember("$ref");
    if (ref == schema.MemberEnd() || !ref->value.IsString() || ref->value.GetStringLength() == 0 ||
        ref->value.GetString()[0] != '#') {
        return {};
    }
    const rapidjson::Pointer pointer(ref->value.GetString(), ref->value.GetStringLength());
    if (!pointer.IsValid()) return {};
    return {true, pointer.Get(root), std::string(ref->value.GetString(), ref->value.GetStringLength())};
}

namespace {

// `schema` after one local "$ref", or nullptr for a reference to nothing, to
// another reference (one step is what the shipped schema takes) or to no object.
const Value* resolvedOnce(const Value& schema, const Value& root) {
    const LocalRef ref = localRef(schema, root);
    if (ref.isRef && !ref.target) return nullptr;
    const Value& resolved = ref.isRef ? *ref.target : schema;
    if (!resolved.IsObject() || localRef(resolved, root).isRef) return nullptr;
    return &resolved;
}

// The texts a branch allows `key` to hold, or nothing when it does not limit
// the member to an "enum" of texts.
std::optional<std::vector<std::string>> enumTexts(const Value& branch, const Value& root, const std::string& key) {
    const Value* schema = resolvedOnce(branch, root);
    if (!schema) return std::nullopt;
    const auto properties = schema->FindMember("properties");
    if (properties == schema->MemberEnd() || !properties->value.IsObject()) return std::nullopt;
    const auto member = properties->value.FindMember(Value(key.c_str(), static_cast<SizeType>(key.size())));
    if (member == properties->value.MemberEnd() || !member->value.IsObject()) return std::nullopt;
    const auto allowed = member->value.FindMember("enum");
    if (allowed == member->value.MemberEnd() || !allowed->value.IsArray()) return std::nullopt;
    std::vector<std::string> texts;
    for (const Value& text : allowed->value.GetArray()) {
        if (!text.IsString()) return std::nullopt;
        texts.emplace_back(text.GetString(), text.GetStringLength());
    }
    return texts;
}

// A "oneOf" told apart by a member: the member, and per text the indices of
// the branches that list it.
struct BranchesByText {
    std::string key;
    std::map<std::string, std::vector<SizeType>> kept;
};

// The first member `schema` requires that every branch of its "oneOf" limits
// to an "enum" of texts.
std::optional<BranchesByText> branchesByText(const Value& schema, const Value& root) {
    const auto oneOf = schema.FindMember("oneOf");
    const auto required = schema.FindMember("required");
    if (oneOf == schema.MemberEnd() || !oneOf->value.IsArray() || oneOf->value.Empty() ||
        required == schema.MemberEnd() || !required->value.IsArray()) {
        return std::nullopt;
    }
    const auto& branches = oneOf->value;
    for (const Value& name : required->value.GetArray()) {
        if (!name.IsString()) continue;
        BranchesByText found{std::string(name.GetString(), name.GetStringLength()), {}};
        bool everyBranch = true;
        for (SizeType i = 0; i < branches.Size(); ++i) {
            const auto texts = enumTexts(branches[i], root, found.key);
            everyBranch = texts.has_value();
            if (!everyBranch) break;
            for (const std::string& text : *texts) {
                auto& listed = found.kept[text];
                if (listed.empty() || listed.back() != i) listed.push_back(i);
            }
        }
        if (everyBranch) return found;
    }
    return std::nullopt;
}

// `schema`'s "oneOf" set to the branches of `from`'s "oneOf" that `kept` names.
void keepBranches(Value& schema, const Value& from, const std::vector<SizeType>& kept,
                  rapidjson::Document::AllocatorType& allocator) {
    const Value& branches = from["oneOf"];
    Value& cut = schema["oneOf"];
    cut.SetArray();
    for (const SizeType i : kept) cut.PushBack(Value(branches[i], allocator), allocator);
}

// Whether a local "$ref" somewhere in `root` names the root itself or lies in
// its "oneOf", which the narrowed documents change. Without recursion, so any
// depth is safe; a "$ref" inside data (an "enum") counts too, which only
// leaves a schema whole.
bool refersIntoRootOneOf(const Value& root) {
    std::vector<const Value*> pending{&root};
    while (!pending.empty()) {
        const Value& value = *pending.back();
        pending.pop_back();
        if (value.IsArray()) {
            for (const Value& element : value.GetArray()) pending.push_back(&element);
            continue;
        }
        if (!value.IsObject()) continue;
        if (const LocalRef ref = localRef(value, root); ref.isRef) {
            const rapidjson::Pointer pointer(ref.text.c_str(), static_cast<SizeType>(ref.text.size()));
            if (pointer.GetTokenCount() == 0) return true;
            const auto& first = pointer.GetTokens()[0];
            if (first.length == 5 && std::memcmp(first.name, "oneOf", 5) == 0) return true;
        }
        for (const auto& member : value.GetObject()) pending.push_back(&member.value);
    }
    return false;
}

bool narrowable(const Value& root) {
    return root.IsObject() && !localRef(root, root).isRef && !refersIntoRootOneOf(root);
}

}  // namespace

NarrowedSchemas narrowRootOneOf(const Value& root) {
    NarrowedSchemas narrowed;
    if (!narrowable(root)) return narrowed;
    std::optional<BranchesByText> found = branchesByText(root, root);
    if (!found) return narrowed;
    narrowed.key = std::move(found->key);
    for (const auto& [text, kept] : found->kept) {
        rapidjson::Document& document = narrowed.byText[text];
        document.CopyFrom(root, document.GetAllocator());
        keepBranches(document, root, kept, document.GetAllocator());
    }
    return narrowed;
}

InnerNarrowing narrowInnerOneOf(const Value& schema) {
    InnerNarrowing narrowed;
    if (!narrowable(schema)) return narrowed;
    const auto oneOf = schema.FindMember("oneOf");
    if (oneOf == schema.MemberEnd() || !oneOf->value.IsArray() || oneOf->value.Size() != 1) return narrowed;
    const Value* branch = resolvedOnce(oneOf->value[0], schema);
    if (!branch) return narrowed;
    const auto properties = branch->FindMember("properties");
    if (properties == branch->MemberEnd() || !properties->value.IsObject()) return narrowed;

    // By position: a name may repeat, and the library reads each occurrence.
    SizeType index = 0;
    for (auto property = properties->value.MemberBegin(); property != properties->value.MemberEnd();
         ++property, ++index) {
        const Value* inner = resolvedOnce(property->value, schema);
        if (!inner) continue;
        std::optional<BranchesByText> found = branchesByText(*inner, schema);
        if (!found) continue;

        narrowed.property.assign(property->name.GetString(), property->name.GetStringLength());
        narrowed.key = std::move(found->key);
        for (const auto& [text, kept] : found->kept) {
            rapidjson::Document& document = narrowed.byText[text];
            auto& allocator = document.GetAllocator();
            document.CopyFrom(schema, allocator);
            // Copies in place of the references: the schemas they name may
            // serve other values too, and stay as they were.
            Value branchCopy(*branch, allocator);
            Value& innerCopy = (branchCopy["properties"].MemberBegin() + index)->value;
            innerCopy.CopyFrom(*inner, allocator);
            keepBranches(innerCopy, *inner, kept, allocator);
            document["oneOf"][0] = branchCopy;
        }
        return narrowed;
    }
    return narrowed;
}
