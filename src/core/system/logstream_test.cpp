/*
 * These tests follow a line of the live log from the queue to the browser. BoundedQueue is checked
 * for its waiting and non-waiting calls, ClientSet for offering lines to clients that read at
 * different speeds, and formatEvent for the text of an event. The last test joins them over HTTP:
 * sendLog fills the shared logChan, the broadcast task offers the lines to the connected client,
 * and the handler streams them as events.
 */
#include "core/system/logstream.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/panel/live_log.h"
#include "core/panel/test_support.h"

// LF, CR and CRLF each count as one break, and each piece gets its own data field. In
// "a\n\rb\r\r\nc" the breaks are LF, CR, CR and CRLF, which gives five fields, two of them empty.
TEST(FormatEvent, WritesOneDataFieldPerLine) {
  struct Row {
    const char *name;
    std::string_view line, event;
  } rows[] = {
      {"one line", "hello", "data: hello\n\n"},
      {"empty", "", "data: \n\n"},
      {"LF", ">>> Step\n[STDOUT] done", "data: >>> Step\ndata: [STDOUT] done\n\n"},
      {"lone CR", "10%\r50%\r100% done", "data: 10%\ndata: 50%\ndata: 100% done\n\n"},
      {"CRLF is one break", "a\r\nb", "data: a\ndata: b\n\n"},
      {"mixed", "a\n\rb\r\r\nc", "data: a\ndata: \ndata: b\ndata: \ndata: c\n\n"},
      {"trailing CR", "100%\r", "data: 100%\ndata: \n\n"},
      {"trailing CRLF", "x\r\n", "data: x\ndata: \n\n"},
  };
  for (const auto &row : rows) EXPECT_EQ(vt::formatEvent(row.line), row.event) << row.name;
}

TEST(ClientSet, ASlowClientMissesLinesAndNobodyElseDoes) {
  vt::ClientSet clients;
  auto slow = std::make_shared<vt::LogQueue>(vt::kClientQueueCapacity);
  auto fast = std::make_shared<vt::LogQueue>(vt::kClientQueueCapacity);
  EXPECT_EQ(clients.add(slow), 1u);
  EXPECT_EQ(clients.add(fast), 2u);
  for (int i = 0; i < 25; ++i) {
    clients.offer("line " + std::to_string(i));  // never waits, however full a queue is
    EXPECT_EQ(fast->pop(), "line " + std::to_string(i));
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(slow->popUntil(std::chrono::steady_clock::now()), "line " + std::to_string(i));
  EXPECT_EQ(slow->popUntil(std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_EQ(clients.remove(slow), 1u);
  EXPECT_TRUE(slow->closed());
}

TEST(ClientSet, LinesOfferedTogetherFillEachClientInOrderAndWakeItOnce) {
  vt::ClientSet clients;
  auto nearlyFull = std::make_shared<vt::LogQueue>(vt::kClientQueueCapacity);
  auto waiting = std::make_shared<vt::LogQueue>(vt::kClientQueueCapacity);
  clients.add(nearlyFull);
  clients.add(waiting);
  for (int i = 0; i < 7; ++i) nearlyFull->offer("old " + std::to_string(i));
  int wakes = 0;
  // The queue is empty, so the callback is stored for the next put. It is cleared as it is called,
  // so five lines offered together wake the reader once.
  EXPECT_TRUE(waiting->takeAllOr([&] { ++wakes; }).empty());

  clients.offer(std::vector<std::string>{"a", "b", "c", "d", "e"});
  EXPECT_EQ(wakes, 1);
  auto got = nearlyFull->takeAllOr([] {});
  ASSERT_EQ(got.size(), 10u);  // the room left: the first three, as one by one
  EXPECT_EQ(std::vector<std::string>(got.begin() + 7, got.end()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(waiting->takeAllOr([] {}), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(BoundedQueue, PopAllTakesEverythingAndLetsAWaitingPutIn) {
  vt::LogQueue queue(2);
  queue.push("one");
  queue.push("two");
  std::thread third([&] { queue.push("three"); });  // waits: the queue is full
  // Exactly two items, whatever the thread's timing: "three" cannot enter until this call has
  // emptied the queue.
  EXPECT_EQ(queue.popAll(), (std::vector<std::string>{"one", "two"}));
  third.join();
  EXPECT_EQ(queue.popAll(), (std::vector<std::string>{"three"}));
  queue.close();
  EXPECT_TRUE(queue.popAll().empty());
}

TEST(BoundedQueue, APutWaitsWhileTheQueueIsFull) {
  vt::LogQueue queue(2);
  queue.push("a");
  queue.push("b");
  EXPECT_FALSE(queue.offer("c"));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    queue.push("c");
    pushed = true;
  });
  // Gives the producer time to reach its wait. A slow start cannot fail the check, because
  // `pushed` stays false until the pop below makes room.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed);
  EXPECT_EQ(queue.pop(), "a");
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue.pop(), "b");
  EXPECT_EQ(queue.pop(), "c");
}

TEST(LogStream, BrowsersReceiveLinesAsServerSentEvents) {
  vt::testing::ensureBroadcasting();
  vt::testing::TestServer server(vt::handleLogStream, /*onLoop=*/true);
  std::string received;
  std::thread reader([&] {
    received =
        vt::testing::exchange(server.port(), "GET /api/logs HTTP/1.1\r\nHost: x\r\n\r\n",
                              [](const std::string &got) { return got.find("data: second\n") != std::string::npos; });
  });
  // Lines are offered only to clients already in the set, so sending before the reader is
  // connected would lose them.
  vt::testing::waitForClients(1);
  vt::sendLog("<first> & line");
  vt::sendLog("10%\r50%\r100% done");
  vt::sendLog("heading\nsecond");
  reader.join();
  auto body = received.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << received;
  EXPECT_NE(received.find("Content-Type: text/event-stream\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << received;
  // Chunk framing aside, the events arrive in order, whole.
  std::string events;
  // Each chunk is a size in hex, CRLF, the data, CRLF. For "5\r\nhello\r\n" at 0, `eol` is 1, the
  // data starts at 3 and the next chunk at 1 + 2 + 5 + 2 = 10.
  for (std::size_t at = body + 4; at < received.size();) {
    auto eol = received.find("\r\n", at);
    std::size_t size = std::stoul(received.substr(at, eol - at), nullptr, 16);
    events += received.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  // A line another test sent before the fan-out ran may come first.
  auto first = events.find("data: <first> & line\n");
  ASSERT_NE(first, std::string::npos) << events;
  EXPECT_EQ(events.substr(first),
            "data: <first> & line\n\n"
            "data: 10%\ndata: 50%\ndata: 100% done\n\n"
            "data: heading\ndata: second\n\n");
  // The client set is shared by the whole process, so the test waits until its own client has left
  // it.
  vt::testing::waitForClients(0);
}
