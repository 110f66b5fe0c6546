/*
 * Checks the log path from event formatting, through the bounded queues and the client set, to a
 * real HTTP stream. The last test uses the process-wide log queue and client set, so it waits for
 * the client count to reach one before sending and zero before ending.
 */
#include "core/logstream.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/test_support.h"

TEST(FormatEvent, WritesOneDataFieldPerLine) {
  EXPECT_EQ(vt::formatEvent("hello"), "data: hello\n\n");
  EXPECT_EQ(vt::formatEvent(">>> Step\n[STDOUT] done"), "data: >>> Step\ndata: [STDOUT] done\n\n");
  // An empty line still makes an event with one empty data field.
  EXPECT_EQ(vt::formatEvent(""), "data: \n\n");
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
  // The slow queue holds ten lines: it keeps 0 to 9, and the offers of 10 to 24 are dropped, not
  // swapped for older lines. A deadline of now makes each pop return at once, with nothing when
  // the queue is empty.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(slow->popUntil(std::chrono::steady_clock::now()), "line " + std::to_string(i));
  EXPECT_EQ(slow->popUntil(std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_EQ(clients.remove(slow), 1u);
  EXPECT_TRUE(slow->closed());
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
  // Gives the producer time to reach the full queue; the pop below then frees the one slot its
  // push waits for.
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
  vt::testing::TestServer server([](const vt::Request &req, vt::Response &res) {
    vt::handleLogStream(req, res, vt::Body());
  });
  httplib::Client client("127.0.0.1", server.port());
  std::string received;
  std::thread reader([&] {
    client.Get("/api/logs", [&](const char *data, std::size_t len) {
      received.append(data, len);
      // Returning false makes httplib abandon the request, which lets the reader thread end
      // although the stream has no end of its own.
      return received.find("data: second\n") == std::string::npos;  // stop after the last event
    });
  });
  // Lines are offered only to clients already in the set, so sending earlier could lose them.
  vt::testing::waitForClients(1);
  vt::sendLog("<first> & line");
  vt::sendLog("heading\nsecond");
  reader.join();
  EXPECT_EQ(received, "data: <first> & line\n\ndata: heading\ndata: second\n\n");
  vt::testing::waitForClients(0);
}
