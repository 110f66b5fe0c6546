// Randomness from the kernel, and comparing secrets without telling them by timing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

// n random bytes from the kernel, as lowercase hexadecimal, cut to n characters.
std::string generateRandomString(std::size_t n);

// Runs over the longer text whatever the contents, so timing tells at most the length.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace vt
