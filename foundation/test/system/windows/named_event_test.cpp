// Named events across processes on Windows. The other process is this test
// program once more, running only NamedEventChildProcess with the name to
// hold in its environment.
#include "tessel/foundation/system/named_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tessel/foundation/system/system_info.h"
#include "tessel/testing/child_process.h"
#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

constexpr char kHold[] = "TESSEL_TEST_HOLD";

std::string Name(const std::string& what) {
  return "test/" + what + "/" + std::to_string(CurrentProcessId());
}

// In the other process: holds the name (when given one) until killed.
TEST(NamedEventChildProcess, HoldsTheNameUntilKilled) {
  const char* name = std::getenv(kHold);
  if (!name) GTEST_SKIP() << "runs only as the other process of the tests below";
  std::unique_ptr<NamedEvent> held;
  if (std::string(name) != "-") held = NamedEvent::Create(name);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

Testing::ChildResult RunOther(const std::string& name, std::function<void(pid_t)> whileRunning) {
  return Testing::RunChild(ProcessImagePath(),
                           {"--gtest_filter=NamedEventChildProcess.HoldsTheNameUntilKilled"},
                           {{kHold, name}}, "", std::move(whileRunning));
}

TEST(NamedEventTest, AKilledHolderFreesTheName) {
  const std::string name = Name("killed");
  bool heldByOther = false, takenWhileHeld = true;
  RunOther(name, [&](pid_t pid) {
    heldByOther = Testing::Eventually([&] { return NamedEvent::Signal(name); });
    takenWhileHeld = NamedEvent::Create(name) != nullptr;
    Testing::KillProcess(pid);
  });
  EXPECT_TRUE(heldByOther);
  EXPECT_FALSE(takenWhileHeld);
  EXPECT_TRUE(NamedEvent::Create(name));
}

TEST(NamedEventTest, AKeptProcessKeepsTheNamePastItsHolder) {
  const std::string name = Name("kept");
  auto holder = NamedEvent::Create(name);
  ASSERT_TRUE(holder);
  bool kept = false, takenAfterHolder = true;
  RunOther("-", [&](pid_t pid) {
    kept = holder->KeepWhileRunning(pid);
    holder.reset();
    takenAfterHolder = NamedEvent::Create(name) != nullptr;
    Testing::KillProcess(pid);
  });
  EXPECT_TRUE(kept);
  EXPECT_FALSE(takenAfterHolder);
  EXPECT_TRUE(NamedEvent::Create(name)) << "free once the kept process has gone";
}

}  // namespace
}  // namespace Tessel
