/*
 * Parses multipart/form-data bodies as a stream, holding back only bytes it cannot judge yet.
 * multipartBoundary takes the boundary from the Content-Type, and feed runs the body through
 * process, a state machine that goes from preamble to delimiter, padding, headers and data, then
 * back to the delimiter, until a closing one leads to the epilogue. The sink hears of a part as
 * begin, data pieces, then end. The first error sticks and is returned by later calls; finish must
 * follow the last feed to catch a truncated body. The form readers at the bottom gather the parts
 * in memory.
 */
#include "core/http/multipart.h"

#include <strings.h>

#include <utility>

#include "core/base/text.h"

namespace vt {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

BodyError badRequest(std::string message) { return BodyError{400, std::move(message)}; }

// A header value with parameters: `type; a=b; c="d"`. Quoted values are
// taken literally up to the next quote: browsers write a quote in a file name
// as %22 and never escape a backslash, so a backslash is part of the name.
struct Parameterized {
  // These views point into the string given to splitParameters, which must outlive them.
  std::string_view value;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  std::optional<std::string_view> param(std::string_view name) const {
    // With duplicate names the first one wins.
    for (const auto &[k, v] : params)
      if (sameText(k, name)) return v;
    return std::nullopt;
  }
};

std::optional<Parameterized> splitParameters(std::string_view field) {
  Parameterized out;
  auto semi = field.find(';');
  out.value = trimSpacesTabs(field.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : field.substr(semi + 1);
  while (!(rest = trimSpacesTabs(rest)).empty()) {
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trimSpacesTabs(rest.substr(0, eq));
    // The search for `=` may have run past a `;`: in `a; b=c` the name comes out as `a; b`, so a
    // parameter without a value is refused here.
    if (name.empty() || name.find_first_of(" \t;\"") != std::string_view::npos) return std::nullopt;
    rest = trimSpacesTabs(rest.substr(eq + 1));
    std::string_view value;
    if (rest.starts_with('"')) {
      auto close = rest.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = rest.substr(1, close - 1);
      rest = trimSpacesTabs(rest.substr(close + 1));
      if (!rest.empty() && rest.front() != ';') return std::nullopt;
    } else {
      value = trimSpacesTabs(rest.substr(0, rest.find(';')));
      rest = rest.substr(std::min(rest.size(), rest.find(';')));
    }
    if (!rest.empty()) rest.remove_prefix(1);
    out.params.emplace_back(name, value);
  }
  return out;
}

// RFC 2046 bchars.
bool isBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<std::string, BodyError> multipartBoundary(std::string_view contentType) {
  auto parsed = splitParameters(contentType);
  if (!parsed) return std::unexpected(badRequest("multipart: malformed Content-Type"));
  if (!sameText(parsed->value, "multipart/form-data"))
    return std::unexpected(badRequest("multipart: Content-Type is not multipart/form-data"));
  auto boundary = parsed->param("boundary");
  if (!boundary) return std::unexpected(badRequest("multipart: no boundary in Content-Type"));
  // A space counts as a boundary character, so the ending needs its own check: a quoted `"a b"`
  // passes, `"ab "` does not.
  bool valid = !boundary->empty() && boundary->size() <= 70 && boundary->back() != ' ';
  for (char c : *boundary) valid = valid && isBoundaryChar(c);
  if (!valid) return std::unexpected(badRequest("multipart: invalid boundary in Content-Type"));
  return std::string(*boundary);
}

MultipartParser::MultipartParser(std::string_view boundary, MultipartSink sink, MultipartLimits limits)
    : delimiter_(std::string(kCrlf) + "--" + std::string(boundary)), sink_(std::move(sink)), limits_(limits),
      held_(kCrlf) {}  // the first delimiter may open the body without its line break

MultipartStep MultipartParser::fail(std::string message) {
  error_ = badRequest(std::move(message));
  return std::unexpected(*error_);
}

MultipartStep MultipartParser::feed(std::string_view piece) {
  if (error_) return std::unexpected(*error_);
  // With nothing held, the piece is parsed in place and only its unused tail is copied. Otherwise
  // it joins the held bytes first, so that a delimiter split across pieces becomes whole. Data
  // views given to the sink point into one of these buffers and are good only during the call.
  if (held_.empty()) {
    std::size_t used = process(piece);
    held_.assign(piece.substr(used));
  } else {
    held_.append(piece);
    held_.erase(0, process(held_));
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

MultipartStep MultipartParser::finish() {
  if (error_) return std::unexpected(*error_);
  // Stopping in a state other than Epilogue, even right after a delimiter, means the closing `--`
  // never came.
  if (state_ == State::Preamble) return fail("multipart: no boundary in the body");
  if (state_ != State::Epilogue) return fail("multipart: body ends before the closing boundary");
  return {};
}

// The position of the delimiter in `view`, or npos with `keep` set to where
// a tail that might begin it starts (view.size() when none).
std::size_t MultipartParser::findDelimiter(std::string_view view, std::size_t &keep) const {
  std::size_t at = view.find(delimiter_);
  if (at != std::string_view::npos) return at;
  keep = view.size();
  // Only a tail shorter than the delimiter can be an unfinished one. With boundary `X` the
  // delimiter is 5 bytes, CRLF and `--X`; for `abc`, CRLF and `-` (6 bytes) the search starts at
  // 2, finds the CR at 3 and sets `keep` to 3, so `abc` is released and three bytes wait.
  std::size_t from = view.size() >= delimiter_.size() ? view.size() - delimiter_.size() + 1 : 0;
  for (auto cr = view.find('\r', from); cr != std::string_view::npos; cr = view.find('\r', cr + 1)) {
    if (std::string_view(delimiter_).starts_with(view.substr(cr))) {
      keep = cr;
      break;
    }
  }
  return std::string_view::npos;
}

// Takes what it can from `view` and returns how much; the rest waits for more.
std::size_t MultipartParser::process(std::string_view view) {
  std::size_t used = 0;
  while (!error_) {
    std::string_view rest = view.substr(used);
    switch (state_) {
      case State::Preamble:
      case State::Data: {
        std::size_t keep = 0;
        std::size_t at = findDelimiter(rest, keep);
        std::size_t dataEnd = at == std::string_view::npos ? keep : at;
        // Preamble bytes take the same path but are dropped. Part data goes out as soon as it is
        // known not to begin a delimiter, so a value may arrive in several calls, and an empty
        // part gets none.
        if (state_ == State::Data && dataEnd > 0 && sink_.data) {
          if (auto step = sink_.data(rest.substr(0, dataEnd)); !step) error_ = step.error();
        }
        if (at == std::string_view::npos || error_) return used + dataEnd;
        if (state_ == State::Data && sink_.end) {
          if (auto step = sink_.end(); !step) error_ = step.error();
        }
        used += at + delimiter_.size();
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter:
        if (rest.size() < 2) return used;
        if (rest.starts_with("--")) {
          used += 2;
          state_ = State::Epilogue;
        } else {
          state_ = State::Padding;
        }
        break;
      case State::Padding: {
        auto text = rest.find_first_not_of(" \t");
        if (text == std::string_view::npos) return used + rest.size();
        used += text;
        rest.remove_prefix(text);
        // A lone byte may be the first half of a CRLF.
        if (rest.size() < 2) return used;
        if (!rest.starts_with(kCrlf)) {
          fail("multipart: malformed boundary line");
          return used;
        }
        used += 2;
        // Counted before the headers are read: with maxParts at 2, the third part fails without
        // reaching the sink.
        if (++parts_ > limits_.maxParts) {
          fail("multipart: too many parts");
          return used;
        }
        state_ = State::Headers;
        headerScanned_ = 0;
        break;
      }
      case State::Headers: {
        // The block is the header lines, each with its CRLF, up to the blank
        // line. It is held until complete; a search resumes where the last stopped.
        std::size_t blockEnd = rest.starts_with(kCrlf) ? 0 : rest.find("\r\n\r\n", headerScanned_);
        // The last three bytes are searched again, since the four-byte terminator may be split
        // between pieces. The offset stays right in the next call because `used` is left at the
        // start of the block.
        headerScanned_ = rest.size() > 3 ? rest.size() - 3 : 0;
        // For the line `A: b` and a blank line, blockEnd is 4 and size 8; startPart gets the first
        // 6 bytes, the line with its CRLF. A part without headers starts with the blank line,
        // giving blockEnd 0, size 2 and an empty block.
        std::size_t size = blockEnd == std::string_view::npos ? rest.size() : blockEnd + (blockEnd ? 4 : 2);
        // An unfinished block already at the limit needs at least one more byte, so it fails now;
        // a finished one of exactly the limit passes.
        if (size > limits_.maxHeaderBytes || (blockEnd == std::string_view::npos && size >= limits_.maxHeaderBytes)) {
          fail("multipart: part header too large");
          return used;
        }
        if (blockEnd == std::string_view::npos) return used;
        used += size;
        if (auto step = startPart(rest.substr(0, blockEnd ? blockEnd + 2 : 0)); !step) {
          error_ = step.error();
          return used;
        }
        state_ = State::Data;
        break;
      }
      case State::Epilogue: return view.size();
    }
  }
  return used;
}

MultipartStep MultipartParser::startPart(std::string_view block) {
  if (block.find('\0') != std::string_view::npos) return fail("multipart: NUL byte in a part header");
  // Names are views into the block, but values are strings because folded lines are appended to
  // them.
  std::vector<std::pair<std::string_view, std::string>> fields;
  while (!block.empty()) {
    auto eol = block.find(kCrlf);  // every line ends with one
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos)
      return fail("multipart: malformed part header");
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {  // a folded line
      fields.back().second.append(" ").append(trimSpacesTabs(line));
      continue;
    }
    // An indented first line has no field to continue, so it ends up here and is rejected for its
    // missing colon or the blank in its name.
    auto colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || name.find_first_of(" \t") != std::string_view::npos)
      return fail("multipart: malformed part header");
    fields.emplace_back(name, trimSpacesTabs(line.substr(colon + 1)));
  }
  FormPart part;
  for (const auto &[name, value] : fields) part.headers.add(name, value);

  auto disposition = splitParameters(part.headers.get("Content-Disposition"));
  if (!disposition) return fail("multipart: malformed Content-Disposition");
  auto name = disposition->param("name");
  if (!sameText(disposition->value, "form-data") || !name) return fail("multipart: part without a form-data name");
  part.name = *name;
  if (auto filename = disposition->param("filename")) part.filename = std::string(*filename);
  part.contentType = part.headers.get("Content-Type");
  if (sink_.begin) {
    if (auto step = sink_.begin(part); !step) {
      error_ = step.error();
      return step;
    }
  }
  return {};
}

MultipartStep streamMultipart(const Request &req, const Body &body, std::size_t limit, MultipartSink sink,
                              MultipartLimits limits) {
  auto boundary = multipartBoundary(req.header("Content-Type"));
  if (!boundary) return std::unexpected(boundary.error());
  MultipartParser parser(*boundary, std::move(sink), limits);
  MultipartStep failed;
  // The callback's result only says whether to go on, so the parser's error is kept in `failed`.
  // finish runs only after both checks below; otherwise a body cut short by an error could be
  // reported as lacking its closing boundary.
  auto read = body.stream(limit, [&](std::string_view piece) {
    failed = parser.feed(piece);
    return failed.has_value();
  });
  if (!read) return read;
  if (!failed) return failed;
  return parser.finish();
}

namespace {

// The lambdas hold a reference, so `fields` must outlive the parser. Appending to the last field
// relies on begin having run for that part.
MultipartSink collectInto(std::vector<FormField> &fields) {
  return {
      .begin = [&fields](const FormPart &part) -> MultipartStep {
        fields.push_back({part, {}});
        return {};
      },
      .data = [&fields](std::string_view piece) -> MultipartStep {
        fields.back().value.append(piece);
        return {};
      },
      .end = []() -> MultipartStep { return {}; },
  };
}

}  // namespace

std::expected<std::vector<FormField>, BodyError> readMultipartForm(const Request &req, const Body &body,
                                                                   std::size_t limit, MultipartLimits limits) {
  std::vector<FormField> fields;
  if (auto done = streamMultipart(req, body, limit, collectInto(fields), limits); !done)
    return std::unexpected(done.error());
  return fields;
}

std::expected<std::vector<FormField>, BodyError> parseMultipartForm(std::string_view body, std::string_view boundary,
                                                                    MultipartLimits limits) {
  std::vector<FormField> fields;
  // The boundary is passed without its leading `--`, which the constructor adds.
  MultipartParser parser(boundary, collectInto(fields), limits);
  auto done = parser.feed(body);
  if (done) done = parser.finish();
  if (!done) return std::unexpected(done.error());
  return fields;
}

}  // namespace vt
