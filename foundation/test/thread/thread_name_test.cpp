/*
 * Checks that a thread's name reads back as given up to 15 bytes and is cut after that:
 * "ThreadPool-core" just fits.
 */
#include "tessel/foundation/thread/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

TEST(SetThreadName, NamesTheCallingThreadCutTo15Bytes) {
  struct Case {
    const char* given;
    const char* seen;
  };
  const Case cases[] = {
      {"worker", "worker"},
      {"ThreadPool-core", "ThreadPool-core"},
      {"ThreadPoolSystem-ThreadPool-core", "ThreadPoolSyste"},
      {"TimerSystem-relative-Timer", "TimerSystem-rel"},
  };
  for (const Case& c : cases) {
    std::string seen;
    // A new thread for each case leaves the test's own name alone; join makes seen readable.
    std::thread([&] {
      SetThreadName(c.given);
      seen = Testing::CurrentThreadName();
    }).join();
    EXPECT_EQ(seen, c.seen) << c.given;
  }
}

}  // namespace
}  // namespace Tessel
