// JSON on the wire: replies written the one way every API answers, and
// request members matched the way every API decodes them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vt {

using Json = nlohmann::ordered_json;   // records: members in field order
using JsonTable = nlohmann::json;      // plain tables: keys in sorted order

// One value followed by a line feed. "<", ">", "&", U+2028 and U+2029 are
// written as \u escapes; invalid UTF-8 becomes U+FFFD.
std::string toJsonText(const Json &value);
std::string toJsonText(const JsonTable &value);

// Parses a request body that must hold one JSON object.
std::expected<Json, std::string> parseJsonObject(std::string_view body);

// The member whose key matches `key` without regard to letter case; when
// several match, the last one in the document wins.
const Json *findMember(const Json &object, std::string_view key);

// Typed reads of a member. Absent or null: nullopt. Present with another
// type: an error naming the key and the expected type.
std::expected<std::optional<std::string>, std::string> memberString(const Json &object, std::string_view key);
std::expected<std::optional<bool>, std::string> memberBool(const Json &object, std::string_view key);
std::expected<std::optional<long long>, std::string> memberInt(const Json &object, std::string_view key);

}  // namespace vt
