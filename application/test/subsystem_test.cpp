// Subsystems and components driven in process.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "tessel/application/application.h"
#include "tessel/application/named_instance.h"
#include "tessel/application/sub_system/logger_system.h"
#include "tessel/application/sub_system/thread_pool_system.h"
#include "tessel/application/sub_system/timer_system.h"
#include "tessel/foundation/exception.h"
#include "tessel/sys/path.h"
#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

// Drives the lookup helper, the application object and several subsystems inside the test process.
// An application that is constructed but never run supplies the configuration, which a subsystem
// reads in Initialize, so keys must be set before that call. Fake functions stand in for the log
// library and record what they were given in a global. The pool and timer tests hand results back
// from other threads through promises and wait with a limit, so that a task that never runs fails
// the test instead of hanging it.
TEST(NamedInstance, LookupRule) {
  std::map<std::string, int> instances{{"b", 2}, {"a", 1}};
  EXPECT_EQ(FindNamedInstance(instances, "", "TcpClient"), 1);
  EXPECT_EQ(FindNamedInstance(instances, "b", "TcpClient"), 2);
  std::map<std::string, int> none;
  // An empty map has no first entry, so the empty name fails just as an unknown one does.
  for (const std::string name : {"x", ""}) {
    try {
      FindNamedInstance(none, name, "TcpClient");
      ADD_FAILURE();
    } catch (const NotFoundException& e) {
      EXPECT_EQ(e.Message(), "TcpClient [" + name + "] not found");
    }
  }
  EXPECT_THROW(FindNamedInstance(instances, "c", "HttpServer"), NotFoundException);
}

// Exposes the protected steps for direct calls.
class OpenApplication : public Application {
 public:
  using Application::StoreArguments;
};

TEST(Application, StoreArgumentsAppends) {
  OpenApplication app;
  EXPECT_EQ(Application::Instance(), &app);
  app.StoreArguments({"a", "b"});
  // The second call continues the numbering: 2 + 3 arguments give a count of 5, and "e" lands at
  // index 4.
  app.StoreArguments({"c", "d", "e"});
  EXPECT_EQ(app.Config().GetInt("application.argc"), 5);
  EXPECT_EQ(app.Config().GetString("application.argv[0]"), "a");
  EXPECT_EQ(app.Config().GetString("application.argv[4]"), "e");
  EXPECT_EQ(app.Config().GetString("application.company"), "corvid");
  EXPECT_EQ(app.Config().GetString("application.name"), "application_tests");
}

TEST(Application, LayersHaveTheirPrioritiesAndLabels) {
  OpenApplication app;
  auto internal = app.Config().Find("INTERNAL");
  ASSERT_TRUE(internal);
  // This writes into one layer directly, while writing through Config() goes to the memory layer
  // above it. The upper value hides the lower one without changing it, so removing it brings
  // "internal" back.
  internal->SetString("x.y", "internal");
  EXPECT_EQ(app.Config().GetString("x.y"), "internal");
  app.Config().SetString("x.y", "memory");  // the writeable layer comes first
  EXPECT_EQ(app.Config().GetString("x.y"), "memory");
  EXPECT_EQ(internal->GetString("x.y"), "internal");
  app.Config().Remove("x.y");
  EXPECT_EQ(app.Config().GetString("x.y"), "internal");
  EXPECT_FALSE(app.Config().Find("application.dir.ini"));
}

// Constructing the application creates no subsystems, so code that runs this early must expect
// null from these accessors.
TEST(Application, AccessorsAreEmptyBeforeInit) {
  OpenApplication app;
  EXPECT_EQ(Application::GetMarlinReport(), nullptr);
  EXPECT_EQ(Application::GetThreadPool(), nullptr);
  EXPECT_EQ(Application::GetTimer(), nullptr);
  EXPECT_EQ(Application::GetUpdate(), nullptr);
}

struct LoggerCall {
  std::string name, directory;
  unsigned maxSize = 0, count = 0;
  int releases = 0;
};
// The fakes are plain functions without state of their own, so the record is global and tests
// clear it before use.
LoggerCall g_loggerCall;

int FakeInit(const std::string& name, const std::string& directory, const unsigned& maxSize,
             const unsigned& count) {
  // All fields are replaced except the release count, which is carried over so that a later
  // initialization does not erase it.
  g_loggerCall = {name, directory, maxSize, count, g_loggerCall.releases};
  return 0;
}
void FakeRelease() { ++g_loggerCall.releases; }

TEST(LoggerSystem, StartsTheLogLibraryFromTheLogKeys) {
  g_loggerCall = {};
  OpenApplication app;
  app.Config().SetString("log.path", ::testing::TempDir() + "logger_system_test");
  LoggerSystem logger(FakeInit, FakeRelease);
  logger.Initialize(app);
  EXPECT_EQ(g_loggerCall.name, "application_tests");
  EXPECT_EQ(g_loggerCall.directory, ::testing::TempDir() + "logger_system_test");
  // Neither key is set, so these are the defaults.
  EXPECT_EQ(g_loggerCall.maxSize, 1024u);
  EXPECT_EQ(g_loggerCall.count, 10u);
  app.Config().SetString("log.maxsize", "50");
  // A second Initialize reads the keys again and calls the library again with the new size. One
  // Uninitialize then brings one release, not one for each initialization.
  logger.Initialize(app);
  EXPECT_EQ(g_loggerCall.maxSize, 50u);
  logger.Uninitialize();
  EXPECT_EQ(g_loggerCall.releases, 1);
}

// The log library takes the directory as configured: UTF-8, whatever the
// ANSI code page can spell, and on POSIX bytes that are not UTF-8 as they are.
TEST(LoggerSystem, PassesTheLogPathAsConfigured) {
  for (const char* name : {"logger_system_caf\xE9", "logger_system_caf\xC3\xA9",
                           "logger_system_\xE6\x97\xA5\xE5\xBF\x97"}) {
    g_loggerCall = {};
    OpenApplication app;
    const std::string path = ::testing::TempDir() + name;
    app.Config().SetString("log.path", path);
    LoggerSystem logger(FakeInit, FakeRelease);
    logger.Initialize(app);
    EXPECT_EQ(g_loggerCall.directory, path);
    std::error_code ignored;
    // Passing an error code keeps a failed removal from throwing, so clean-up cannot fail the
    // test.
    std::filesystem::remove(Sys::PathFromUtf8(path), ignored);
  }
}

}  // namespace
}  // namespace Tessel

namespace Tessel {
namespace {

using Testing::CurrentThreadName;

TEST(ThreadPoolSystem, RunsPostedTasksOnNamedThreadsAndRestarts) {
  OpenApplication app;
  ThreadPoolSystem pool;
  pool.Initialize(app);
  pool.Start();
  std::promise<std::string> name;
  pool.Post([&] { name.set_value(CurrentThreadName()); });
  // The future may be taken after the task has run: the promise holds the value from the moment it
  // is set.
  auto future = name.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // "ThreadPoolSystem" has 16 characters, so the last one is cut off.
  EXPECT_EQ(future.get(), "ThreadPoolSyste");  // the system keeps 15 bytes
  // The exception is stored in the discarded future and does not reach the worker thread, where it
  // would end the process.
  pool.Post([] { throw std::runtime_error("dropped with the future"); });

  // Restart re-reads the configuration and leaves the pool serving.
  app.Config().SetString("threadpool.size", "2");
  pool.Restart(app);
  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  pool.Stop();
  pool.Uninitialize();
}

TEST(TimerSystem, ForwardsToItsTwoTimers) {
  OpenApplication app;
  TimerSystem timers;
  timers.Initialize(app);
  std::promise<std::string> relative;
  // A promise throws when it is set twice, so this timer must call back only once.
  timers.AddRelative(
      "r", [&] { relative.set_value(CurrentThreadName()); }, 1000000, true, false);
  auto future = relative.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), "TimerSystem-rel");

  std::tm bad{};
  bad.tm_year = 100000000;  // beyond what the conversion can represent
  EXPECT_FALSE(timers.AddAbsolute(
      "a", [] {}, bad));
  timers.RemoveRelative("r");
  // The absolute timer was refused above, so this also shows that removing a name that is not
  // there does no harm.
  timers.RemoveAbsolute("a");
  timers.Stop();
}

}  // namespace
}  // namespace Tessel
