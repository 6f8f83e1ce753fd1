// Narrowing a schema's root "oneOf" by the member that tells its branches apart.
#include "server/messaging/schemaNarrowing.h"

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

// The texts a branch allows `key` to hold, or nothing when it does not limit
// the member to an "enum" of texts.
std::optional<std::vector<std::string>> enumTexts(const Value& branch, const Value& root, const std::string& key) {
    const LocalRef ref = localRef(branch, root);
    if (ref.isRef && !ref.target) return std::nullopt;
    const Value& schema = ref.isRef ? *ref.target : branch;
    // A chain of references is left alone: one step is what the shipped schema takes.
    if (!schema.IsObject() || localRef(schema, root).isRef) return std::nullopt;
    const auto properties = schema.FindMember("properties");
    if (properties == schema.MemberEnd() || !properties->value.IsObject()) return std::nullopt;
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

}  // namespace

NarrowedSchemas narrowRootOneOf(const Value& root) {
    NarrowedSchemas narrowed;
    if (!root.IsObject() || localRef(root, root).isRef) return narrowed;
    const auto oneOf = root.FindMember("oneOf");
    const auto required = root.FindMember("required");
    if (oneOf == root.MemberEnd() || !oneOf->value.IsArray() || oneOf->value.Empty() || required == root.MemberEnd() ||
        !required->value.IsArray()) {
        return narrowed;
    }
    const auto& branches = oneOf->value;
    for (const Value& name : required->value.GetArray()) {
        if (!name.IsString()) continue;
        const std::string key(name.GetString(), name.GetStringLength());
        std::map<std::string, std::vector<SizeType>> branchesByText;
        bool everyBranch = true;
        for (SizeType i = 0; i < branches.Size(); ++i) {
            const auto texts = enumTexts(branches[i], root, key);
            everyBranch = texts.has_value();
            if (!everyBranch) break;
            for (const std::string& text : *texts) {
                auto& listed = branchesByText[text];
                if (listed.empty() || listed.back() != i) listed.push_back(i);
            }
        }
        if (!everyBranch) continue;

        narrowed.key = key;
        for (const auto& [text, kept] : branchesByText) {
            rapidjson::Document& document = narrowed.byText[text];
            document.CopyFrom(root, document.GetAllocator());
            Value& keptBranches = document["oneOf"];
            keptBranches.SetArray();
            for (const SizeType i : kept)
                keptBranches.PushBack(Value(branches[i], document.GetAllocator()), document.GetAllocator());
        }
        return narrowed;
    }
    return narrowed;
}
