/*
 * Turns metadata.json and run request bodies into records, and records back into JSON for replies.
 * Both parsers first decode the whole text, then look up one member at a time and stop at the
 * first value of the wrong type, handing its message up through std::expected. For metadata that
 * does not parse, a second pass with SyntaxCheck finds the wording of the error. Request bodies go
 * through keepNegativeZero before decoding, since the sign of a zero is lost once the parser has
 * read it.
 */
#include "scripts/parse.h"

namespace vt {
namespace {

using TextFields = std::initializer_list<std::pair<const char *, std::string *>>;

// Records the first syntax error of a text and builds nothing.
class SyntaxCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Returning true tells the parser to go on, so these callbacks drop each value and let it run
  // until it meets the error.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t &) override { return true; }
  bool string(string_t &) override { return true; }
  bool binary(binary_t &) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t &) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override {
    // Copied at once, because the text belongs to an exception that does not outlive the parse.
    message = error.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the library's tag
    if (auto tag = message.find("] "); message.starts_with("[json.exception.") && tag != std::string::npos)
      message.erase(0, tag + 2);
    // Ends the parse, so the first error is the one kept.
    return false;
  }
  // Stays in place if the parser never calls parse_error.
  std::string message = "invalid JSON";
};

// Worth calling only for text already known to be bad: good text would return the default message
// too.
std::string syntaxError(std::string_view text) {
  SyntaxCheck check;
  nlohmann::json::sax_parse(text, &check);
  return check.message;
}

// For {"version": 1.0} this gives: json: cannot decode number into field "version" of type string.
std::string typeError(const Json &got, std::string_view field, std::string_view want) {
  return "json: cannot decode " + std::string(got.type_name()) + " into field \"" + std::string(field) + "\" of type " +
         std::string(want);
}

// A text field: absent or null leaves it empty.
std::expected<void, std::string> takeText(const Json &object, std::string_view key, std::string_view field,
                                          std::string &into) {
  const Json *v = findMember(object, key);
  if (!v || v->is_null()) return {};
  // Nothing is converted: a default of 8080 without quotes is an error, not "8080".
  if (!v->is_string()) return std::unexpected(typeError(*v, field, "string"));
  into = v->get<std::string>();
  return {};
}

std::expected<ScriptParameter, std::string> parseParameter(const Json &item) {
  ScriptParameter p;
  // A null item still counts as a parameter with all fields empty, so the later ones keep their
  // positions.
  if (item.is_null()) return p;
  if (!item.is_object()) return std::unexpected(typeError(item, "parameters", "ScriptParameter"));
  for (auto [key, into] :
       TextFields{{"name", &p.Name}, {"type", &p.Type}, {"label", &p.Label}, {"default", &p.Default}}) {
    // The prefix only serves the error message, which then names "parameters.default" rather than
    // a top-level field; the lookup uses the bare key.
    auto field = std::string("parameters.") + key;
    if (auto ok = takeText(item, key, field, *into); !ok) return std::unexpected(ok.error());
  }
  if (const Json *options = findMember(item, "options"); options && !options->is_null()) {
    if (!options->is_array()) return std::unexpected(typeError(*options, "parameters.options", "[]string"));
    for (const Json &o : *options) {
      if (o.is_null()) p.Options.emplace_back();  // null leaves the item empty
      else if (o.is_string()) p.Options.push_back(o.get<std::string>());
      else return std::unexpected(typeError(o, "parameters.options", "string"));
    }
  }
  return p;
}

// The text with every number written as "-0" turned into "-0.0": the parser
// reads "-0" as the integer 0 and would lose its sign.
std::string keepNegativeZero(std::string_view text) {
  std::string out;
  // Text inside quotes must pass unchanged, so {"Z":-0,"T":"-0"} becomes {"Z":-0.0,"T":"-0"}.
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out += c;
    if (inString) {
      // The escaped character is copied together with its backslash, otherwise the quote in \"
      // would seem to end the string.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
               (i + 2 == text.size() ||
                std::string_view("0123456789.eE").find(text[i + 2]) == std::string_view::npos)) {
      // The minus is already in the output, so this completes "-0.0" and the step below skips the
      // original 0. Numbers that go on, such as -0.5 or -0e1, do not get here, and neither does
      // -01, which stays as malformed as it was sent.
      out += "0.0";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::expected<ScriptMetadata, std::string> parseScriptMetadata(std::string_view text) {
  Json doc = parseJson(text);
  if (doc.is_discarded()) return std::unexpected(syntaxError(text));
  ScriptMetadata m;
  // A file holding just null counts as valid and gives an empty record.
  if (doc.is_null()) return m;
  if (!doc.is_object())
    return std::unexpected("json: cannot decode " + std::string(doc.type_name()) + " into ScriptMetadata");
  for (auto [key, into] :
       TextFields{{"name", &m.Name}, {"description", &m.Description}, {"version", &m.Version}, {"author", &m.Author}}) {
    if (auto ok = takeText(doc, key, key, *into); !ok) return std::unexpected(ok.error());
  }
  if (const Json *params = findMember(doc, "parameters"); params && !params->is_null()) {
    if (!params->is_array()) return std::unexpected(typeError(*params, "parameters", "[]ScriptParameter"));
    for (const Json &item : *params) {
      auto p = parseParameter(item);
      // One bad parameter discards the whole record, including the fields already read.
      if (!p) return std::unexpected(p.error());
      m.Parameters.push_back(std::move(*p));
    }
  }
  return m;
}

// Keys come out in lower case and in this order, whatever the file used; parse_test compares the
// exact text.
Json toJson(const ScriptMetadata &metadata) {
  Json out = {{"name", metadata.Name},
              {"description", metadata.Description},
              {"version", metadata.Version},
              {"author", metadata.Author}};
  if (!metadata.Parameters.empty()) {
    Json params = Json::array();
    for (const auto &p : metadata.Parameters) {
      Json item = {{"name", p.Name}, {"type", p.Type}, {"label", p.Label}, {"default", p.Default}};
      if (!p.Options.empty()) item["options"] = p.Options;
      params.push_back(std::move(item));
    }
    out["parameters"] = std::move(params);
  }
  return out;
}

Json toJson(const ScriptInfo &info) {
  return Json{{"id", info.ID}, {"metadata", toJson(info.Metadata)}, {"script_path", info.ScriptPath}};
}

bool isValidScriptId(std::string_view id) {
  // Only the exact names "." and ".." are refused, so "..." and ".hidden" pass. A NUL is refused
  // because system calls end a path there: "a\0b" would reach folder "a".
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::expected<ScriptExecuteRequest, std::string> parseScriptExecuteRequest(std::string_view body) {
  auto doc = parseJsonObject(keepNegativeZero(body));
  if (!doc) return std::unexpected(doc.error());
  ScriptExecuteRequest request;
  auto id = memberString(*doc, "id");
  if (!id) return std::unexpected(id.error());
  // Without an id the request still decodes, with an empty ID that isValidScriptId refuses.
  request.ID = id->value_or("");
  if (const Json *params = findMember(*doc, "parameters"); params && !params->is_null()) {
    if (!params->is_object()) return std::unexpected(typeError(*params, "parameters", "map[string]any"));
    // Values keep their JSON types, so 2 and "2" stay different. An empty object is stored too,
    // unlike null, which leaves nullopt.
    request.Parameters = *params;
  }
  return request;
}

}  // namespace vt
