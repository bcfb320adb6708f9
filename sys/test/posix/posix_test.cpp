/*
 * Checks the POSIX helpers against the real system: retrying interrupted calls, owning
 * descriptors, naming threads and passing file names through as bytes.
 */
#include "tessel/sys/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tessel/sys/path.h"
#include "tessel/sys/process.h"
#include "tessel/testing/threads.h"

namespace Tessel::Sys {
namespace {

TEST(PosixTest, ACallInterruptedBySignalsIsRetriedAndOtherFailuresAreNot) {
  int calls = 0;
  EXPECT_EQ(RetryOnEintr([&] {
              // The first two calls fail with EINTR and the third gives 7, so a count of 3 proves
              // two retries and no more.
              errno = ++calls < 3 ? EINTR : 0;
              return calls < 3 ? -1 : 7;
            }),
            7);
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_EQ(RetryOnEintr([&] {
              ++calls;
              errno = EBADF;
              return -1;
            }),
            -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(LastErrno(), std::errc::bad_file_descriptor);
  EXPECT_FALSE(ErrnoError(0));
}

TEST(PosixTest, ADescriptorClosesWithItsOwnerAndNotOnceReleased) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  int released = -1;
  {
    UniqueFd read(pipes[0]);
    UniqueFd write(pipes[1]);
    UniqueFd moved(std::move(write));
    EXPECT_FALSE(write);
    released = moved.Release();
  }
  // F_GETFD fails on a closed descriptor. The read end went with its owner; the write end was
  // moved, then released, so neither owner closed it and the test must.
  EXPECT_EQ(fcntl(pipes[0], F_GETFD), -1);
  EXPECT_NE(fcntl(released, F_GETFD), -1);
  close(released);
}

TEST(PosixTest, AThreadsNameIsCutToWhatTheSystemKeeps) {
  // A thread of its own, so the test runner's name is left alone. Linux keeps 15 bytes and a
  // terminator.
  std::thread([] {
    NameThisThread("a-name-of-more-than-fifteen-bytes");
    EXPECT_EQ(Testing::CurrentThreadName(), "a-name-of-more-");
  }).join();
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
}

// A file name is bytes: those that are not UTF-8 pass as they are.
TEST(PosixTest, FileNamesAreBytesAsTheyAre) {
  EXPECT_EQ(PathFromUtf8("caf\xE9/\xE6\x97\xA5").native(), "caf\xE9/\xE6\x97\xA5");
  EXPECT_EQ(Utf8FromPath("caf\xE9"), "caf\xE9");
}

}  // namespace
}  // namespace Tessel::Sys
