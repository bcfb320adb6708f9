// The system's socket calls over real loopback sockets: waits end when the
// socket is ready, when their time is up, and when another thread shuts the
// socket down.
#include "tessel/socket/native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tessel/testing/net.h"
#include "tessel/testing/threads.h"

namespace Tessel::Socket {
namespace {

namespace Net = Tessel::Testing::Net;
using Clock = std::chrono::steady_clock;
using Native::Direction;

// A connected pair of loopback sockets, closed with the object.
struct Pair {
  Pair() { made = Net::ConnectedPair(reader, writer); }
  ~Pair() {
    if (reader != Net::kNone) Net::Close(reader);
    if (writer != Net::kNone) Net::Close(writer);
  }
  Net::Handle reader = Net::kNone;
  Net::Handle writer = Net::kNone;
  bool made = false;
};

TEST(NativeWaitTest, EndsWhenTheSocketIsReadyOrTheTimeIsUp) {
  struct Case {
    const char* what;
    Direction direction;
    bool byteSent;
    bool ready;
  };
  for (const Case& c : {Case{"nothing to read", Direction::Read, false, false},
                        Case{"a byte to read", Direction::Read, true, true},
                        Case{"room to write", Direction::Write, false, true}}) {
    Pair pair;
    ASSERT_TRUE(pair.made);
    if (c.byteSent) {
      ASSERT_EQ(Net::Send(pair.writer, "x", 1), 1);
    }
    // A wait that must end by itself is given a short time; one that must
    // find the socket ready, all the time a loaded machine may need.
    const auto until = Clock::now() + (c.ready ? std::chrono::milliseconds(Tessel::Testing::kBound)
                                               : std::chrono::milliseconds(20));
    EXPECT_EQ(Native::WaitUntil(pair.reader, c.direction, until), c.ready) << c.what;
  }
}

TEST(NativeWaitTest, AShutdownFromAnotherThreadEndsAWait) {
  Pair pair;
  ASSERT_TRUE(pair.made);
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    started = true;
    Native::WaitUntil(pair.reader, Direction::Read, Clock::now() + std::chrono::hours(1));
    ended = true;
  });
  ASSERT_TRUE(Tessel::Testing::Eventually([&] { return started.load(); }));
  Native::ShutdownBoth(pair.reader);
  EXPECT_TRUE(Tessel::Testing::Eventually([&] { return ended.load(); }));
  // Should the wait have missed the shutdown, the peer's close ends it.
  Net::Close(pair.writer);
  pair.writer = Net::kNone;
  waiter.join();
}

}  // namespace
}  // namespace Tessel::Socket
