#include "core/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace vt {
namespace {

// Every accepted connection gets a thread of its own; nothing waits in a queue.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    try {
      std::thread(std::move(fn)).detach();
    } catch (const std::system_error &) {
      fn();  // out of threads: serve this one on the accepting thread rather than drop it
    }
  }
  void shutdown() override {}
};

std::string_view statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

}  // namespace

std::string serve(const std::string &port, const Router &router) {
  int portNumber = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (ec != std::errc() || end != port.data() + port.size() || portNumber < 0 || portNumber > 65535)
    return "listen tcp: address " + port + ": invalid port";

  httplib::Server server;
  server.new_task_queue = [] { return new ThreadPerConnection; };
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(30);
  // Headers and body go out in separate writes; without this every small reply waits for a delayed ACK.
  server.set_tcp_nodelay(true);

  // Bodies are read by the handlers through a reader, after the session check.
  // One that nobody read (a refused request, say) is dropped afterwards, so
  // that the connection's next request starts where it should.
  auto withBody = [&router](const Request &req, Response &res, const httplib::ContentReader &reader) {
    Body body(&reader);
    router.dispatch(req, res, body);
    body.discardUnread(req, res, kMaxDiscardedBody);
  };
  auto withoutBody = [&router](const Request &req, Response &res) { router.dispatch(req, res, Body()); };
  server.Get(".*", withoutBody);
  server.Options(".*", withoutBody);
  server.Post(".*", withBody);
  server.Put(".*", withBody);
  server.Patch(".*", withBody);
  server.Delete(".*", withBody);

  // Nothing unexpected ever reaches a client as internal text.
  server.set_exception_handler([](const Request &, Response &res, std::exception_ptr) {
    res.headers.clear();
    replyText(res, 500, "Internal Server Error");
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request &, Response &res) {
    if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404) replyText(res, 404, "404 page not found");
    else replyText(res, res.status, statusText(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));

  int listener = -1;
  server.set_socket_options([&listener](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = sock;
  });
  // Both address families where the machine has IPv6, else IPv4 alone.
  if (!server.bind_to_port("::", portNumber) && !server.bind_to_port("0.0.0.0", portNumber))
    return "listen tcp :" + port + ": bind: " + std::strerror(errno);
  // The library listens with a backlog of 5, which drops bursts of new
  // connections (a page opening its stream while others load); the kernel's
  // maximum keeps them waiting instead.
  ::listen(listener, SOMAXCONN);
  server.listen_after_bind();
  return "listen tcp :" + port + ": server stopped";
}

}  // namespace vt
