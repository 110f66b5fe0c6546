// Request records decoded the forgiving way: what can be taken is taken,
// and nothing is reported.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace vt {

// One field of a record: its JSON key and where its value goes.
struct LenientField {
  std::string_view key;
  std::variant<std::string *, long long *, bool *> target;
};

// Fills the fields from the first JSON value of `text`; whatever follows that
// value is ignored. Keys are matched without regard to letter case, unknown
// keys are ignored, and of several matching members the last that fits wins.
// A member of another type than its field (an integer field also refuses
// fractions and numbers out of range) or null is skipped and leaves the field
// as it was. A syntax error, or nesting deeper than kMaxJsonDepth (core/json.h),
// ends the decoding; what was taken before it stays.
// A first value that is not an object fills nothing.
void decodeLeniently(std::string_view text, std::initializer_list<LenientField> fields);

}  // namespace vt
