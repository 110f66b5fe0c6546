// multipart/form-data request bodies, read as they arrive: a push parser
// that takes the body in pieces split anywhere and hands on each part's
// header and then its data in pieces, so a file can go to disk without the
// body ever being held whole. Bounded: one part's header block and the number
// of parts are limited here, the whole body by the caller's Body limit.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.h"

namespace vt {

struct FormPart {
  std::string name;                     // Content-Disposition name
  std::optional<std::string> filename;  // set for a file field; empty when no file was chosen
  std::string contentType;              // as sent; empty when absent
  Headers headers;                      // every header field of the part
};

struct MultipartLimits {
  std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block, blank line included
  std::size_t maxParts = 1000;
};

// What the parser calls, in order: begin, data (zero or more times, never
// empty), end, for each part. Returning an error stops the parse with it.
// A part whose `end` never came was cut short: its data must be dropped.
using MultipartStep = std::expected<void, BodyError>;
struct MultipartSink {
  std::function<MultipartStep(const FormPart &)> begin;
  std::function<MultipartStep(std::string_view)> data;
  std::function<MultipartStep()> end;
};

class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, MultipartSink sink, MultipartLimits limits = {});
  // The next piece of the body. After an error every call returns it again.
  MultipartStep feed(std::string_view piece);
  // The body ended: an error unless the closing delimiter came.
  MultipartStep finish();

 private:
  enum class State { Preamble, AfterDelimiter, Padding, Headers, Data, Epilogue };
  std::size_t process(std::string_view view);
  std::size_t findDelimiter(std::string_view view, std::size_t &keep) const;
  MultipartStep startPart(std::string_view block);
  MultipartStep fail(std::string message);

  std::string delimiter_;  // CRLF "--" boundary
  MultipartSink sink_;
  MultipartLimits limits_;
  State state_ = State::Preamble;
  std::string held_;  // bytes that need what comes next to be understood
  std::size_t parts_ = 0;
  std::size_t headerScanned_ = 0;  // of the held header block, searched for its end
  std::optional<BodyError> error_;
};

// The boundary of a multipart/form-data Content-Type (quoted or not, 1 to 70
// characters of those RFC 2046 allows), or 400.
std::expected<std::string, BodyError> multipartBoundary(std::string_view contentType);

// A request's multipart/form-data body through `sink` as it arrives; more than
// `limit` bytes is 413, anything malformed 400.
MultipartStep streamMultipart(const Request &req, const Body &body, std::size_t limit, MultipartSink sink,
                              MultipartLimits limits = {});

// Every part held whole, for forms of small fields.
struct FormField {
  FormPart part;
  std::string value;
};
std::expected<std::vector<FormField>, BodyError> readMultipartForm(const Request &req, const Body &body,
                                                                   std::size_t limit, MultipartLimits limits = {});
// The same from a body already in memory.
std::expected<std::vector<FormField>, BodyError> parseMultipartForm(std::string_view body, std::string_view boundary,
                                                                    MultipartLimits limits = {});

}  // namespace vt
