#include "core/base/lenient_json.h"

#include <strings.h>

#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/base/json.h"

namespace vt {
namespace {

// Follows the parser's events and takes the members of the outermost object
// that match a field.
class FieldFiller final : public nlohmann::json_sax<Json> {
 public:
  explicit FieldFiller(std::initializer_list<LenientField> fields) : fields_(fields) {}

  bool null() override { return scalar(); }
  bool boolean(bool value) override {
    return scalar([&](bool *field) { *field = value; });
  }
  bool number_integer(number_integer_t value) override {
    return scalar([&](long long *field) { *field = value; });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar([&](long long *field) {
      if (value <= static_cast<number_unsigned_t>(std::numeric_limits<long long>::max()))
        *field = static_cast<long long>(value);
    });
  }
  bool number_float(number_float_t, const string_t &) override { return scalar(); }
  bool string(string_t &value) override {
    return scalar([&](std::string *field) { *field = std::move(value); });
  }
  bool binary(binary_t &) override { return scalar(); }

  bool start_object(std::size_t) override {
    pending_ = nullptr;  // an object where a field's value belongs is skipped whole
    return ++depth_ <= static_cast<int>(kMaxJsonDepth);
  }
  bool key(string_t &name) override {
    if (depth_ == 1) pending_ = find(name);
    return true;
  }
  bool end_object() override { return --depth_ > 0; }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // not an object: nothing to fill
    pending_ = nullptr;
    return ++depth_ <= static_cast<int>(kMaxJsonDepth);
  }
  bool end_array() override { return --depth_ > 0; }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

 private:
  const LenientField *find(std::string_view name) const {
    for (const auto &f : fields_) {
      if (f.key.size() == name.size() && strncasecmp(f.key.data(), name.data(), name.size()) == 0) return &f;
    }
    return nullptr;
  }

  // A scalar value: given to the pending field when `set` takes that field's type.
  template <class Set = std::nullptr_t>
  bool scalar(Set set = nullptr) {
    if (depth_ == 0) return false;  // not an object: nothing to fill
    const LenientField *field = depth_ == 1 ? pending_ : nullptr;
    pending_ = nullptr;
    if constexpr (!std::is_same_v<Set, std::nullptr_t>) {
      if (field) {
        std::visit(
            [&](auto *target) {
              if constexpr (std::is_invocable_v<Set &, decltype(target)>) set(target);
            },
            field->target);
      }
    }
    return true;
  }

  std::initializer_list<LenientField> fields_;
  const LenientField *pending_ = nullptr;
  int depth_ = 0;
};

}  // namespace

void decodeLeniently(std::string_view text, std::initializer_list<LenientField> fields) {
  FieldFiller filler(fields);
  Json::sax_parse(text.begin(), text.end(), &filler, Json::input_format_t::json, /*strict=*/false);
}

}  // namespace vt
