/*
 * Writes JSON replies and reads request bodies without throwing on malformed input. A body is
 * parsed into one object, then the typed readers look members up through findMember and return a
 * value, nothing, or an error text. Callers therefore have two levels to check: the expected for a
 * wrong type, then the optional for an absent or null member.
 */
#include "core/json.h"

#include <strings.h>

#include <limits>

namespace vt {
namespace {

template <class J>
std::string writeJson(const J &value) {
  // The replace handler matters: by default dump throws on invalid UTF-8.
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // In JSON text these characters occur only inside strings, so escaping them byte by byte keeps
    // the document valid and its meaning unchanged. U+2028 is the bytes E2 80 A8: all three are
    // matched, one escape is written, and i skips the other two.
    char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

std::string typeError(std::string_view key, std::string_view want, const Json &got) {
  return "json: cannot decode " + std::string(got.type_name()) + " into field \"" + std::string(key) +
         "\" of type " + std::string(want);
}

}  // namespace

std::string toJsonText(const Json &value) { return writeJson(value); }
std::string toJsonText(const JsonTable &value) { return writeJson(value); }

std::expected<Json, std::string> parseJsonObject(std::string_view body) {
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // An empty or blank body gets its own error, "EOF", apart from malformed text.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected("EOF");
    return std::unexpected("invalid JSON in request body");
  }
  if (!value.is_object()) return std::unexpected("json: cannot decode " + std::string(value.type_name()) + " into an object");
  return value;
}

const Json *findMember(const Json &object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // No early exit, so a later match replaces an earlier one. The pointer refers into the caller's
  // object and is good only while that object lives unchanged.
  const Json *found = nullptr;
  for (const auto &[name, value] : object.items()) {
    if (name.size() == key.size() && strncasecmp(name.data(), key.data(), key.size()) == 0) found = &value;
  }
  return found;
}

std::expected<std::optional<std::string>, std::string> memberString(const Json &object, std::string_view key) {
  const Json *v = findMember(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(typeError(key, "string", *v));
  return v->get<std::string>();
}

std::expected<std::optional<bool>, std::string> memberBool(const Json &object, std::string_view key) {
  const Json *v = findMember(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return std::unexpected(typeError(key, "bool", *v));
  return v->get<bool>();
}

std::expected<std::optional<long long>, std::string> memberInt(const Json &object, std::string_view key) {
  const Json *v = findMember(object, key);
  if (!v || v->is_null()) return std::nullopt;
  // Unsigned must be tested first, since is_number_integer is also true for unsigned values.
  // 18446744073709551615 exceeds the largest long long, 9223372036854775807, and is refused
  // instead of wrapping to -1. A number written 5.0 is a float and reaches the type error below.
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      return std::unexpected(typeError(key, "int", *v) + " (out of range)");
    return static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  return std::unexpected(typeError(key, "int", *v));
}

}  // namespace vt
