// Replies read from a file while they are sent (serveFile): through the real
// server, with bodies larger than one buffer, ranges, and a file that shrinks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/http/content.h"
#include "core/panel/test_support.h"

namespace {

// A file on disk with the given content, for as long as the object lives.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string &content) {
    char name[] = "/tmp/vt-file-body-XXXXXX";
    int fd = mkstemp(name);
    // Copied only after mkstemp has replaced the X's with the real name.
    path = name;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

// Steps through the alphabet by 7 and shifts by one more letter every 997 bytes: position 996 + 1
// gives 'm' where the plain step would give 'l'. Blocks sent twice or from a wrong offset
// therefore show up in a comparison.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  return s;
}

// The reply must contain the empty line that ends its headers; the 4 skips that line end itself.
std::string bodyOf(const std::string &reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(ServeFile, SendsWholeFilesAndRangesFromDisk) {
  const std::string content = pattern(300 * 1024 + 17);  // several buffers
  TempFile file(content);
  vt::testing::TestServer server([&](const vt::Request &req, vt::Response &res, const vt::Body &) {
    // Opened anew for each request, because serveFile takes the descriptor and closes it with the
    // reply.
    vt::serveFile(req, res, open(file.path.c_str(), O_RDONLY | O_CLOEXEC), content.size(),
                  {"application/octet-stream", "", 1700000000});
  });
  auto whole = vt::testing::exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(whole.find("Content-Length: " + std::to_string(content.size())), std::string::npos);
  EXPECT_NE(whole.find("Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT"), std::string::npos);
  EXPECT_EQ(bodyOf(whole), content);

  auto one = vt::testing::exchange(
      server.port(), "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=70000-200000\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(one.starts_with("HTTP/1.1 206"));
  // 200000 - 70000 + 1 = 130001 bytes, as both ends count.
  EXPECT_EQ(bodyOf(one), content.substr(70000, 130001));

  // The middle range straddles the 64 KiB mark at 65536, and the last one is the final three
  // bytes.
  auto many = vt::testing::exchange(
      server.port(), "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,65535-65537,-3\r\nConnection: close\r\n\r\n");
  EXPECT_NE(many.find("multipart/byteranges; boundary="), std::string::npos);
  auto body = bodyOf(many);
  for (auto [first, last] :
       {std::pair<std::size_t, std::size_t>{0, 1}, {65535, 65537}, {content.size() - 3, content.size() - 1}}) {
    auto part = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                std::to_string(content.size()) + "\r\n\r\n" + content.substr(first, last - first + 1) + "\r\n";
    EXPECT_NE(body.find(part), std::string::npos) << first;
  }
  // 16 is the length of "Content-Length: ", and stoul stops at the line end. The announced length
  // has to cover the part headers and the closing mark as well as the file bytes.
  auto length = std::stoul(many.substr(many.find("Content-Length: ") + 16));
  EXPECT_EQ(length, body.size());

  auto notModified = vt::testing::exchange(
      server.port(),
      "GET / HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(notModified.starts_with("HTTP/1.1 304"));
  EXPECT_EQ(bodyOf(notModified), "");
}

TEST(ServeFile, AFileThatShrinksEndsTheConnectionShort) {
  const std::string content = pattern(512 * 1024);
  TempFile file(content);
  vt::testing::TestServer server([&](const vt::Request &req, vt::Response &res, const vt::Body &) {
    vt::serveFile(req, res, open(file.path.c_str(), O_RDONLY | O_CLOEXEC), content.size(), {"text/plain", "", {}});
    // The reply has already been given 512 KiB as its size, but only 100 KiB can still be read.
    EXPECT_EQ(truncate(file.path.c_str(), 100 * 1024), 0);  // after opening, before sending
  });
  auto reply = vt::testing::exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(content.size())), std::string::npos);
  auto body = bodyOf(reply);
  // Whatever arrives must be a true start of the file, with no filler for the missing rest.
  EXPECT_EQ(body, content.substr(0, body.size()));
  EXPECT_LE(body.size(), 100u * 1024);
  // The server goes on serving.
  auto again = vt::testing::exchange(server.port(),
                                     "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n");
  // The handler still passes the old size, but bytes 0-9 exist in the shortened file, so this
  // range can be served in full.
  EXPECT_TRUE(again.starts_with("HTTP/1.1 206")) << again.substr(0, 100);
}

}  // namespace
