#include "core/http/event_stream.h"

namespace vt {

std::string formatEvent(std::string_view line) {
  // A browser ends a field at CR, LF or CRLF alike, so each of them starts
  // the next "data: " field; the browser joins the fields with LF.
  std::string out;
  out.reserve(line.size() + 8);
  for (;;) {
    auto end = line.find_first_of("\r\n");
    out += "data: ";
    out += line.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    bool crlf = line[end] == '\r' && end + 1 < line.size() && line[end + 1] == '\n';
    line.remove_prefix(end + (crlf ? 2 : 1));
  }
  out += '\n';
  return out;
}

}  // namespace vt
