#include "core/base/json.h"

#include <strings.h>

#include <limits>
#include <unordered_map>
#include <vector>

namespace vt {
namespace {

template <class J>
std::string writeJson(const J &value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
             (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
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
  return "json: cannot decode " + std::string(got.type_name()) + " into field \"" + std::string(key) + "\" of type " +
         std::string(want);
}

// A number that parsed to infinity: where it ended, its text, and how many
// numbers came before it.
struct Overflow {
  std::size_t end;
  std::string token;
  std::size_t index;
};

// Builds a Json from the parser's events. Each open object keeps a hash index
// of its keys, so a member finds its place in constant time; the result is
// what nlohmann's own builder makes.
class JsonBuilder : public nlohmann::json_sax<Json> {
 public:
  // `discard`: the numbers (counted in document order) to turn into discarded values.
  explicit JsonBuilder(const std::vector<std::size_t> &discard) : discard_(discard) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return number(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return number(Json(value)); }
  bool number_float(number_float_t value, const string_t &) override { return number(Json(value)); }
  bool string(string_t &value) override { return put(Json(std::move(value))); }
  bool binary(binary_t &) override { return false; }  // never in JSON text

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t &name) override {
    Frame &frame = open_.back();
    auto &members = frame.node->get_ref<Json::object_t &>();
    auto [at, fresh] = frame.keys.try_emplace(name, members.size());
    if (fresh) static_cast<Json::object_t::Container &>(members).emplace_back(std::move(name), Json());
    slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string &token, const Json::exception &error) override {
    if (error.id == kNumberOverflow) overflow_ = Overflow{position, token, numbers_};
    return false;
  }

  Json take() { return std::move(root_); }
  const std::optional<Overflow> &overflow() const { return overflow_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  static constexpr int kNumberOverflow = 406;

  struct Frame {
    Json *node;
    std::unordered_map<std::string, std::size_t> keys;  // objects only
  };

  bool number(Json value) {
    if (nextDiscard_ < discard_.size() && discard_[nextDiscard_] == numbers_) {
      ++nextDiscard_;
      value = Json(Json::value_t::discarded);
    }
    ++numbers_;
    return put(std::move(value));
  }

  // Stores a value where it belongs: the root, the end of the open array, or
  // the member whose key came last. A container never grows while one of its
  // members is open, so the pointers stay valid.
  bool put(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
    } else if (Json &top = *open_.back().node; top.is_array()) {
      auto &items = top.get_ref<Json::array_t &>();
      items.push_back(std::move(value));
      last_ = &items.back();
    } else {
      *slot_ = std::move(value);
      last_ = slot_;
    }
    return true;
  }
  bool open(Json container) {
    // Stops the parse before anything deeper is built.
    if (open_.size() >= kMaxJsonDepth) {
      tooDeep_ = true;
      return false;
    }
    put(std::move(container));
    open_.push_back({last_, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const std::vector<std::size_t> &discard_;
  std::size_t nextDiscard_ = 0, numbers_ = 0;
  Json root_;
  Json *last_ = nullptr, *slot_ = nullptr;
  std::vector<Frame> open_;
  std::optional<Overflow> overflow_;
  bool tooDeep_ = false;
};

// parseJson; `tooDeep` tells whether the text was refused for its nesting.
Json parseJsonText(std::string_view text, NumberOverflow overflow, bool &tooDeep) {
  // The parser stops at a number out of range. To discard it and read on,
  // it is replaced by 0 in a copy of the text and the copy is parsed again,
  // with that number marked to be discarded: one more pass per such number,
  // which only a trusted file (config.json) is allowed.
  std::string patched;
  bool isPatched = false;
  std::vector<std::size_t> discard;
  for (;;) {
    std::string_view input = isPatched ? std::string_view(patched) : text;
    JsonBuilder builder(discard);
    if (Json::sax_parse(input, &builder)) return builder.take();
    if (builder.tooDeep()) {
      tooDeep = true;
      break;
    }
    const auto &bad = builder.overflow();
    if (overflow == NumberOverflow::Refuse || !bad || bad->end > input.size() || bad->end < bad->token.size()) break;
    std::size_t start = bad->end - bad->token.size();
    if (input.substr(start, bad->token.size()) != bad->token) break;
    if (!isPatched) {
      patched = text;
      isPatched = true;
    }
    patched.replace(start, bad->token.size(), "0");
    discard.push_back(bad->index);
  }
  return Json(Json::value_t::discarded);
}

}  // namespace

Json parseJson(std::string_view text, NumberOverflow overflow) {
  bool tooDeep = false;
  return parseJsonText(text, overflow, tooDeep);
}

std::string toJsonText(const Json &value) { return writeJson(value); }
std::string toJsonText(const JsonTable &value) { return writeJson(value); }

std::expected<Json, std::string> parseJsonObject(std::string_view body) {
  bool tooDeep = false;
  Json value = parseJsonText(body, NumberOverflow::Refuse, tooDeep);
  if (tooDeep) return std::unexpected(std::string(kJsonTooDeep));
  if (value.is_discarded()) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected("EOF");
    return std::unexpected("invalid JSON in request body");
  }
  if (!value.is_object())
    return std::unexpected("json: cannot decode " + std::string(value.type_name()) + " into an object");
  return value;
}

const Json *findMember(const Json &object, std::string_view key) {
  if (!object.is_object()) return nullptr;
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
