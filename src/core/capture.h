// A capture group of an RE2 match as a view into the matched text.
//
// RE2 releases disagree on the type they fill with a piece of text: their own
// re2::StringPiece up to 2022 (Debian 12), absl::string_view since (Debian 13,
// Ubuntu 24.04), and neither accepts the other. Every release fills a type
// that has ParseFrom(const char *, size_t), so this one builds with all of
// them. A group that took no part in the match leaves it empty.
#pragma once

#include <cstddef>
#include <string_view>

namespace vt {

struct Capture {
  std::string_view text;

  bool ParseFrom(const char *data, std::size_t size) {
    text = data ? std::string_view(data, size) : std::string_view();
    return true;
  }
  bool empty() const { return text.empty(); }
};

}  // namespace vt
