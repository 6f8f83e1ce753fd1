// Cheaper forms of a schema whose root "oneOf" is told apart by one member.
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

// Pure; never throws beyond allocation; any thread.
NarrowedSchemas narrowRootOneOf(const rapidjson::Value& root);
