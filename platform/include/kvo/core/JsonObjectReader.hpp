// Strict reading of JSON objects that names the place of every complaint.
#pragma once

#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kvo/core/Exception.hpp"

namespace kvo {

// Strict reading of one JSON object: every complaint names its place in the
// document ("frame 3 object 1 lacks 'box'") and throws kvo::Exception.
class JsonObjectReader {
public:
    JsonObjectReader(const nlohmann::json& value, std::string where) : value_(value), where_(std::move(where)) {
        if (!value_.is_object()) fail("is not an object");
    }

    [[noreturn]] void fail(const std::string& why) const { throw Exception(where_ + " " + why); }

    void allowOnly(const std::set<std::string>& allowed, const std::set<std::string>& alsoAllowed = {}) const {
        for (const auto& [key, unused] : value_.items()) {
            if (!allowed.contains(key) && !alsoAllowed.contains(key)) fail("has the unknown key '" + key + "'");
        }
    }

    const nlohmann::json* find(const std::string& key) const {
        const auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }

    const nlohmann::json& require(const std::string& key) const {
        if (const nlohmann::json* found = find(key)) return *found;
        fail("lacks '" + key + "'");
    }

private:
    const nlohmann::json& value_;
    std::string where_;
};

}  // namespace kvo
