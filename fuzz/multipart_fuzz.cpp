// A multipart/form-data body as a client may send it. Input: two bytes for
// where to split the body, one for the limits, the Content-Type up to a line
// feed, then the body. Whatever the bytes, the parser must not crash, must
// keep its bounds, and must report the same whether the body comes whole,
// in two pieces or byte by byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/multipart.h"

namespace {

// Everything reported, as in the unit tests: parts, their data, the outcome.
std::string trace(std::string_view boundary, std::string_view body, std::size_t cut, std::size_t step,
                  vt::MultipartLimits limits) {
  std::string out;
  std::size_t held = 0;  // header bytes of the part being read
  bool open = false;
  vt::MultipartParser parser(boundary,
                             {
                                 .begin = [&](const vt::FormPart &p) -> vt::MultipartStep {
                                   if (open) __builtin_trap();
                                   open = true;
                                   for (const auto &[name, value] : p.headers) held += name.size() + value.size();
                                   if (held > limits.maxHeaderBytes) __builtin_trap();
                                   held = 0;
                                   out += "<" + p.name + "|" + p.filename.value_or("-") + "|" + p.contentType + ">";
                                   return {};
                                 },
                                 .data = [&](std::string_view piece) -> vt::MultipartStep {
                                   if (!open || piece.empty()) __builtin_trap();
                                   out += piece;
                                   return {};
                                 },
                                 .end = [&]() -> vt::MultipartStep {
                                   if (!open) __builtin_trap();
                                   open = false;
                                   out += "</>";
                                   return {};
                                 },
                             },
                             limits);
  vt::MultipartStep result;
  auto feed = [&](std::string_view piece) {
    if (result) result = parser.feed(piece);
  };
  if (step) {
    for (std::size_t at = 0; at < body.size(); at += step) feed(body.substr(at, step));
  } else {
    feed(body.substr(0, cut));
    feed(body.substr(cut));
  }
  if (result) result = parser.finish();
  if (!result) {
    if (result.error().status != 400) __builtin_trap();
    out += "!" + result.error().message;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  std::string_view input(reinterpret_cast<const char *>(data) + 3, size - 3);
  auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto boundary = vt::multipartBoundary(input.substr(0, newline));
  if (!boundary) return 0;
  if (boundary->empty() || boundary->size() > 70) __builtin_trap();
  std::string_view body = input.substr(newline + 1);

  std::size_t cut = (data[0] | data[1] << 8) % (body.size() + 1);
  vt::MultipartLimits limits{.maxHeaderBytes = 16u + data[2], .maxParts = 1u + data[2] % 8};
  std::string whole = trace(*boundary, body, body.size(), 0, limits);
  if (trace(*boundary, body, cut, 0, limits) != whole) __builtin_trap();
  if (trace(*boundary, body, 0, 1, limits) != whole) __builtin_trap();
  return 0;
}
