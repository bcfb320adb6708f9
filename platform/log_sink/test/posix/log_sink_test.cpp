// What only a forked process shows: lines are on disk when the process
// ends, normally or by abort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../log_sink_fixture.h"

using ::testing::HasSubstr;

namespace {

// Lines written before the process ends, normally or by abort, are in the file.
TEST_F(LogSinkTest, LinesSurviveExitAndAbort) {
  for (bool abortIt : {false, true}) {
    std::string name = abortIt ? "Aborted" : "Exited";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InitLogger(name, dir_.string(), 1024, 10);
      google::LogMessage("e.cpp", 1, "E", 1).stream() << "last words";
      if (abortIt) std::abort();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    auto lines = Lines(dir_ / (name + ".log"));
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_THAT(lines[0], HasSubstr("last words"));
  }
}

}  // namespace
