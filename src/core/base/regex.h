// RE2 matches that build with every RE2 the supported releases ship.
//
// RE2 releases disagree on the type of a piece of text: their own
// re2::StringPiece up to 2022 (Debian 12), absl::string_view since (Debian 13,
// Ubuntu 24.04), and Debian builds Abseil with its own string_view class, which
// a std::string_view does not convert to. fullMatch and partialMatch take the
// text as a std::string_view; captures go into Capture (a type with ParseFrom,
// which every release fills), or into std::string and numbers as RE2 allows.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include <re2/re2.h>

namespace vt {

// A capture group as a view into the matched text; empty when the group took
// no part in the match.
struct Capture {
  std::string_view text;

  bool ParseFrom(const char *data, std::size_t size) {
    text = data ? std::string_view(data, size) : std::string_view();
    return true;
  }
  bool empty() const { return text.empty(); }
};

template <class... Args>
bool fullMatch(std::string_view text, const RE2 &re, Args &&...args) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, std::forward<Args>(args)...);
}

template <class... Args>
bool partialMatch(std::string_view text, const RE2 &re, Args &&...args) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, std::forward<Args>(args)...);
}

}  // namespace vt
