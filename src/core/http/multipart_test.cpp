/*
 * Feeds hand-written bodies to the push parser and compares what it reports, flattened to one line
 * of text, with the text wanted. `part` builds the input and `trace` runs one parse over it, so a
 * table row needs little more than a body and its expected trace. Further tests cover how a sink's
 * error travels, how the boundary is taken from a Content-Type, and a whole form posted through a
 * test server, whose handler leaves its result in variables the test reads after the exchange.
 */
#include "core/http/multipart.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/panel/test_support.h"

using vt::BodyError;
using vt::MultipartLimits;
using vt::MultipartStep;
using namespace std::string_literals;

namespace {

// Binary mode keeps the CRLFs and raw bytes of a fixture as they are on disk. A file that can't be
// opened gives an empty string and no error, so the caller has to check for that.
std::string readFixture(const std::string &name) {
  std::ifstream in(std::string(VT_TESTDATA) + "/core/http/testdata/multipart/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything the parser reports as one line of text: "<name|filename|type>"
// opens a part (filename "-" when absent), its data follows as it came, "</>"
// closes it, and "!message" ends the text when the parse failed.
std::string trace(std::string_view body, const std::vector<std::size_t> &cuts, MultipartLimits limits = {}) {
  std::string out;
  // The boundary is fixed here, so every body passed in must be written with `XyZ`.
  vt::MultipartParser parser("XyZ",
                             {
                                 .begin = [&](const vt::FormPart &p) -> MultipartStep {
                                   out += "<" + p.name + "|" + p.filename.value_or("-") + "|" + p.contentType + ">";
                                   return {};
                                 },
                                 .data = [&](std::string_view piece) -> MultipartStep {
                                   // An empty piece would leave no mark in the text, so this part
                                   // of the sink's contract needs its own check.
                                   EXPECT_FALSE(piece.empty());
                                   // Pieces are joined with nothing between them: data that comes
                                   // as "ab" or as "a" then "b" gives the same trace, which is
                                   // what lets differently split runs be compared.
                                   out += piece;
                                   return {};
                                 },
                                 .end = [&]() -> MultipartStep {
                                   out += "</>";
                                   return {};
                                 },
                             },
                             limits);
  MultipartStep step;
  std::size_t from = 0;
  // Cuts are offsets from the start of the body, in rising order. With cuts {3, 5} the parser gets
  // bytes 0-2, then 3-4, and the feed after the loop gets the rest.
  for (std::size_t cut : cuts) {
    if (step) step = parser.feed(body.substr(from, cut - from));
    from = cut;
  }
  // With no cuts this feeds the whole body at once; an empty body still makes one call, with an
  // empty piece.
  if (step) step = parser.feed(body.substr(from));
  // `finish` is asked only when every feed succeeded, so the message below is that of the first
  // failure and appears once.
  if (step) step = parser.finish();
  if (!step) out += "!" + step.error().message;
  return out;
}

// One part from its delimiter to the CRLF after its data. That last CRLF belongs to the next
// delimiter and not to the data, so parts can be joined directly and must be followed by another
// part or by "--XyZ--". The first part of a body then starts without a CRLF, which the parser has
// to accept too.
std::string part(std::string_view name, std::string_view data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(data) +
         "\r\n";
}

}  // namespace

// Every body is also fed split at each point and byte by byte: the result
// never depends on where the pieces end.
TEST(MultipartParser, SameResultWhereverThePiecesEnd) {
  const std::string cd = "Content-Disposition: form-data; ";
  // The numbers in the rows come from counting bytes. The header line with name="a" is 40 bytes,
  // and its CRLF and the blank line make 44: a limit of 44 passes and 43 fails, the delimiter line
  // not being counted. For the body cut inside its data, 7 bytes of delimiter line and those 44
  // make 51, so keeping 53 leaves "12" of the value. Literals that hold a NUL need the `s` suffix,
  // or the string would end at it.
  struct Row {
    const char *what;
    std::string body;
    std::string want;
    MultipartLimits limits = {};
  } rows[] = {
      {"one field", part("a", "1") + "--XyZ--\r\n", "<a|-|>1</>"},
      {"preamble and epilogue ignored; CRLF before the first delimiter",
       "preamble --XyZ\r\n" + part("a", "1") + "--XyZ--\r\nepilogue\r\n--XyZ\r\nnot a part", "<a|-|>1</>"},
      {"the first delimiter after a line break", "\r\n" + part("a", "") + "--XyZ--", "<a|-|></>"},
      {"empty values and several parts", part("a", "") + part("b", "") + part("c", "x") + "--XyZ--",
       "<a|-|></><b|-|></><c|-|>x</>"},
      {"near misses stay data", part("a", "\r\n--Xy\r\n--xyz\r\n-XyZ--XyZ\r\r\n\r\n--X") + "--XyZ--",
       "<a|-|>\r\n--Xy\r\n--xyz\r\n-XyZ--XyZ\r\r\n\r\n--X</>"},
      {"a delimiter right after a lone CR", part("a", "\r") + "--XyZ--", "<a|-|>\r</>"},
      {"transport padding after delimiters", "--XyZ \t \r\n" + cd + "name=a\r\n\r\nv\r\n--XyZ-- \r\n", "<a|-|>v</>"},
      {"file part: quoted name kept literally, type, header names in any case",
       "--XyZ\r\ncontent-disposition: form-data; name=\"up\"; filename=\"a\\b; c%22.txt\"\r\n"
       "CONTENT-TYPE:  text/plain \r\n\r\nline1\r\nline2\r\n--XyZ--",
       "<up|a\\b; c%22.txt|text/plain>line1\r\nline2</>"},
      {"unquoted and upper-case parameters, folded header line",
       "--XyZ\r\nContent-Disposition: FORM-DATA;\r\n NAME=f ; FileName=x.bin\r\n\r\n\0\xff\r\n--XyZ--"s,
       "<f|x.bin|>\0\xff</>"s},
      {"an empty file field", "--XyZ\r\n" + cd + "name=\"f\"; filename=\"\"\r\n\r\n\r\n--XyZ--", "<f||></>"},
      {"header block at the limit",
       "--XyZ\r\n" + cd + "name=\"a\"\r\n\r\nv\r\n--XyZ--",
       "<a|-|>v</>",
       {.maxHeaderBytes = 44}},
      {"parts at the limit", part("a", "1") + part("b", "2") + "--XyZ--", "<a|-|>1</><b|-|>2</>", {.maxParts = 2}},

      {"no delimiter at all", "just text", "!multipart: no boundary in the body"},
      {"an empty body", "", "!multipart: no boundary in the body"},
      {"no closing delimiter", part("a", "1"), "<a|-|>1!multipart: body ends before the closing boundary"},
      {"cut inside the data", part("a", "12345").substr(0, 53),
       "<a|-|>12!multipart: body ends before the closing boundary"},
      {"cut inside a header", "--XyZ\r\n" + cd, "!multipart: body ends before the closing boundary"},
      {"header block too large",
       "--XyZ\r\n" + cd + "name=\"a\"\r\n\r\nv\r\n--XyZ--",
       "!multipart: part header too large",
       {.maxHeaderBytes = 43}},
      {"header block without an end",
       "--XyZ\r\n" + std::string(100, 'x'),
       "!multipart: part header too large",
       {.maxHeaderBytes = 64}},
      {"too many parts",
       part("a", "1") + part("b", "2") + part("c", "3") + "--XyZ--",
       "<a|-|>1</><b|-|>2</>!multipart: too many parts",
       {.maxParts = 2}},
      {"text after the boundary", part("a", "1") + "--XyZz\r\n", "<a|-|>1</>!multipart: malformed boundary line"},
      {"a header line without a colon", "--XyZ\r\n" + cd + "name=a\r\nbogus\r\n\r\n\r\n--XyZ--",
       "!multipart: malformed part header"},
      {"a bare LF inside a header", "--XyZ\r\n" + cd + "name=a\nX: y\r\n\r\n\r\n--XyZ--",
       "!multipart: malformed part header"},
      {"a NUL byte in a header", "--XyZ\r\n" + cd + "name=\"a\0b\"\r\n\r\n\r\n--XyZ--"s,
       "!multipart: NUL byte in a part header"},
      {"no headers", "--XyZ\r\n\r\ndata\r\n--XyZ--", "!multipart: part without a form-data name"},
      {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\n\r\n--XyZ--",
       "!multipart: part without a form-data name"},
      {"no name", "--XyZ\r\nContent-Disposition: form-data; filename=a\r\n\r\n\r\n--XyZ--",
       "!multipart: part without a form-data name"},
      {"an unterminated quote", "--XyZ\r\n" + cd + "name=\"a\r\n\r\n\r\n--XyZ--",
       "!multipart: malformed Content-Disposition"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // The unsplit run comes first, so a wrong expectation shows up here and a failure further down
    // means that the split itself changed the result.
    ASSERT_EQ(trace(row.body, {}, row.limits), row.want);
    std::vector<std::size_t> every;
    // Cuts run from 1 to size - 1, so neither piece is empty. A body of n bytes is parsed n + 1
    // times in all (whole, n - 1 splits, byte by byte), which is a reason to keep the rows short.
    for (std::size_t cut = 1; cut < row.body.size(); ++cut) {
      ASSERT_EQ(trace(row.body, {cut}, row.limits), row.want) << "split at " << cut;
      every.push_back(cut);
    }
    // By now `every` holds all the inner offsets, so each feed carries a single byte and whatever
    // spans several bytes has to be put together from held ones.
    ASSERT_EQ(trace(row.body, every, row.limits), row.want) << "byte by byte";
  }
}

TEST(MultipartParser, ASinkErrorStopsTheParse) {
  int ends = 0;
  vt::MultipartParser parser("XyZ", {
                                        .begin = [](const vt::FormPart &p) -> MultipartStep {
                                          // The refusal comes at the start of the second part,
                                          // after the first was delivered in full and before the
                                          // third is reached.
                                          if (p.name == "b") return std::unexpected(BodyError{507, "disk full"});
                                          return {};
                                        },
                                        .data = {},  // a missing callback is skipped
                                        .end = [&]() -> MultipartStep {
                                          ++ends;
                                          return {};
                                        },
                                    });
  // All three parts are in one piece, so the parser has to stop in the middle of a feed. Part a
  // has data, so the missing callback is really met.
  auto step = parser.feed(part("a", "1") + part("b", "2") + part("c", "3") + "--XyZ--");
  ASSERT_FALSE(step);
  // The sink's own status comes back unchanged; it isn't turned into the 400 of a malformed body.
  EXPECT_EQ(step.error().status, 507);
  // Part a was closed. Part b was refused in `begin`, so it gets no `end`, and c is never begun.
  EXPECT_EQ(ends, 1);
  // The error sticks: neither a further piece nor the end of the body replaces it with another
  // message.
  EXPECT_EQ(parser.feed("more").error().message, "disk full");
  EXPECT_EQ(parser.finish().error().message, "disk full");
}

TEST(MultipartBoundary, FromTheContentType) {
  // The rows pin both sides of each rule: 70 characters pass and 71 don't, and a space may stand
  // inside a quoted boundary but not at its end. A parameter list that can't be parsed has another
  // message than a boundary that is parsed but not allowed.
  struct Row {
    std::string contentType;
    std::string want;  // "!" and the message for an error
  } rows[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryDH6mbEMu6DVcZZBd",
       "----WebKitFormBoundaryDH6mbEMu6DVcZZBd"},
      {"Multipart/Form-Data;charset=utf-8;BOUNDARY=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x')},
      {"multipart/form-data ; boundary = x ", "x"},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), "!multipart: invalid boundary in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "!multipart: invalid boundary in Content-Type"},
      {"multipart/form-data; boundary=\"ends in space \"", "!multipart: invalid boundary in Content-Type"},
      {"multipart/form-data; boundary=a;b", "!multipart: malformed Content-Type"},
      {"multipart/form-data; boundary=\"a\\b\"", "!multipart: invalid boundary in Content-Type"},
      {"multipart/form-data; boundary=\"unterminated", "!multipart: malformed Content-Type"},
      {"multipart/form-data", "!multipart: no boundary in Content-Type"},
      {"multipart/mixed; boundary=x", "!multipart: Content-Type is not multipart/form-data"},
      {"application/json", "!multipart: Content-Type is not multipart/form-data"},
      {"", "!multipart: Content-Type is not multipart/form-data"},
  };
  for (const auto &row : rows) {
    auto got = vt::multipartBoundary(row.contentType);
    // Value and error are folded into one string, so a single comparison also catches a success
    // where a failure was wanted and the reverse.
    EXPECT_EQ(got ? *got : "!" + got.error().message, row.want) << row.contentType;
    if (!got) {
      EXPECT_EQ(got.error().status, 400);
    }
  }
}

// A form as Chromium sends it (text fields, a file whose name has a quote and
// whose content looks like delimiters, an empty file field), read from a real
// connection.
TEST(ReadMultipartForm, ChromiumFormOverTheServer) {
  std::string body = readFixture("chromium.body");
  std::string contentType = readFixture("chromium.content-type");
  // The value is pasted into a raw request head below, where a line feed left at its end would put
  // a stray line break between the fields.
  contentType.pop_back();  // the line feed
  ASSERT_FALSE(body.empty());

  std::vector<vt::FormField> fields;
  // Status 0 stands for "no error reported"; the handler overwrites it when reading the form
  // fails.
  BodyError error{0, ""};
  vt::testing::TestServer server([&](const vt::Request &req, vt::Response &res, const vt::Body &b) {
    auto form = vt::readMultipartForm(req, b, 64 * 1024);
    if (form) fields = *form;
    else error = form.error();
    // The reply is 204 whether or not the form was read, so the checks rest on the captured
    // variables and not on the response.
    res.status = 204;
  });
  // Content-Length is counted from the bytes actually sent. A shortened form is therefore still a
  // complete HTTP message, and what is missing can be noticed only by the multipart parser.
  auto post = [&](std::string_view bytes) {
    return vt::testing::exchange(
        server.port(), "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + contentType +
                           "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + std::string(bytes));
  };
  post(body);
  ASSERT_EQ(error.status, 0) << error.message;
  // This has to stop the test on a mismatch, since `field` indexes the vector without a check.
  ASSERT_EQ(fields.size(), 5u);
  // "-" means that no filename was sent, while nothing between the bars means an empty one: that
  // tells the blank text field "note|-||" from the file field "empty||", where no file was chosen.
  auto field = [&](std::size_t i) {
    const auto &f = fields[i];
    return f.part.name + "|" + f.part.filename.value_or("-") + "|" + f.part.contentType + "|" + f.value;
  };
  EXPECT_EQ(field(0), "user|-||vtadmin");
  EXPECT_EQ(field(1), "note|-||");
  EXPECT_EQ(field(2), "text|-||two\r\nlines with \"quotes\" and \u00fcn\u00efc\u00f6d\u00e9\r\n--");
  // The quote in the file name arrives as %22 and stays so, since the parser doesn't decode it.
  // The content has line breaks followed by dashes, a NUL and a 0xff byte, all of which must come
  // through as data.
  EXPECT_EQ(field(3), "upload|we%22ird name \u00fc.bin|application/x-test|" +
                          "\r\n--almost a boundary\r\n\r\n\0\1\2\xff\r\n--\r\n"s);
  EXPECT_EQ(field(4), "empty||application/octet-stream|");

  // The same body without its closing boundary.
  fields.clear();
  // Ten bytes off the end break the closing delimiter, while the parts before it are untouched.
  // The form must still fail as a whole instead of returning the fields already read.
  post(std::string_view(body).substr(0, body.size() - 10));
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.message, "multipart: body ends before the closing boundary");
}
