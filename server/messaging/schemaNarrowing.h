// Cheaper forms of a schema whose "oneOf" branches are told apart by one member.
#pragma once

#include <map>
#include <string>

#include <rapidjson/document.h>

// A "$ref" as the validator library reads it: only a text that starts with
// '#' and is a valid pointer makes `schema` a reference, which then stands for
// its target alone; a target that does not exist is ignored.
struct LocalRef {
    bool isRef = false;
    const rapidjson::Value* target = nullptr;
    std::string text;
};

// `schema`'s reference within `root`. Pure; any thread.
LocalRef localRef(const rapidjson::Value& schema, const rapidjson::Value& root);

// The schema's root "oneOf" cut down per value of one member.
struct NarrowedSchemas {
    // The member: required by the root, and limited by every branch of the
    // root's "oneOf" (directly or through a local "$ref") to an "enum" of
    // texts. Empty when the schema has no such member.
    std::string key;
    // For each text some branch lists: the root schema with only the branches
    // that list it left in its "oneOf". A value whose member holds that text
    // fails every other branch, so this schema gives it the verdict of the
    // whole one with a fraction of the validator's work.
    std::map<std::string, rapidjson::Document> byText;
};

// Nothing is narrowed in a schema with a local "$ref" to its root or into its
// root's "oneOf": the cut documents would resolve it differently. Pure; never
// throws beyond allocation; any thread.
NarrowedSchemas narrowRootOneOf(const rapidjson::Value& root);

// A root schema of one "oneOf" branch (one of narrowRootOneOf's documents)
// cut down further inside one property of the checked value.
struct InnerNarrowing {
    // The property of the branch (after one local "$ref") whose schema (after
    // one more) has a "oneOf" told apart by `key` as narrowRootOneOf tells the
    // root's apart. The first such property; both empty when there is none.
    std::string property;
    std::string key;
    // For each text some inner branch lists: the schema with the branch copied
    // into the root's "oneOf" and, in that copy, the property's schema copied
    // with only the inner branches that list it. The copies leave every schema
    // a "$ref" can name untouched. Only a value whose `property` is an object
    // holding the text as `key` may be checked against it: that value fails
    // every inner branch left out, so the verdict is the uncut schema's.
    std::map<std::string, rapidjson::Document> byText;
};

// Nothing for a schema whose root "oneOf" has other than one branch, or that
// narrowRootOneOf would leave alone for its references. Pure; never throws
// beyond allocation; any thread.
InnerNarrowing narrowInnerOneOf(const rapidjson::Value& schema);
