// JSON on the wire: replies written the one way every API answers, and
// request members matched the way every API decodes them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vt {

using Json = nlohmann::ordered_json;  // records: members in field order
using JsonTable = nlohmann::json;     // plain tables: keys in sorted order

// One value followed by a line feed. "<", ">", "&", U+2028 and U+2029 are
// written as \u escapes; invalid UTF-8 becomes U+FFFD.
std::string toJsonText(const Json &value);
std::string toJsonText(const JsonTable &value);

// What parseJson does with a number too large for a double (1e400).
enum class NumberOverflow {
  Refuse,   // the text does not parse
  Discard,  // the number becomes a discarded value, a member of no type
};

// Objects and arrays nested deeper than this do not parse: a value a
// hundred thousand levels deep would otherwise cost memory and stack in every
// piece of code that walks it.
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::string_view kJsonTooDeep = "JSON nested too deeply";

// Parses JSON text in time linear in its size (nlohmann's own parser makes an
// object of n members cost n squared). Members keep the order in which their
// key first appears; a repeated key keeps that place and takes its last value.
// Text that does not parse, or nests deeper than kMaxJsonDepth, gives a
// discarded value.
Json parseJson(std::string_view text, NumberOverflow overflow = NumberOverflow::Refuse);

// Parses a request body that must hold one JSON object; nesting deeper than
// kMaxJsonDepth is the error kJsonTooDeep.
std::expected<Json, std::string> parseJsonObject(std::string_view body);

// The member whose key matches `key` without regard to letter case; when
// several match, the last one in member order wins (a repeated key counts
// where it first appeared). One pass over the members.
const Json *findMember(const Json &object, std::string_view key);

// Typed reads of a member. Absent or null: nullopt. Present with another
// type: an error naming the key and the expected type.
std::expected<std::optional<std::string>, std::string> memberString(const Json &object, std::string_view key);
std::expected<std::optional<bool>, std::string> memberBool(const Json &object, std::string_view key);
std::expected<std::optional<long long>, std::string> memberInt(const Json &object, std::string_view key);

}  // namespace vt
