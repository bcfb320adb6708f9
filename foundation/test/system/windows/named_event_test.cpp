// Named events across processes on Windows. The other process is this test
// program once more, running only NamedEventChildProcess with the name to
// hold in its environment. Run by an elevated administrator on Windows, the
// names are in the Administrators' private namespace; Wine has none, and
// there every holder's name is a Global\ one.
#include "tessel/foundation/system/named_event.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tessel/foundation/system/system_info.h"
#include "tessel/sys/private_namespace.h"
#include "tessel/sys/trust.h"
#include "tessel/sys/win32.h"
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

// Any user may create a Global\ event first; a privileged holder's name is
// elsewhere, so that does not keep it from the name, nor from its signals.
TEST(NamedEventTest, AGlobalNameTakenFirstDoesNotStopAPrivilegedHolder) {
  Sys::PrivateNamespace probe;
  if (Sys::PrivateNamespace::Open(L"Tessel", true, probe) == std::errc::function_not_supported) {
    GTEST_SKIP() << "this system has no private namespaces (Wine)";
  }
  if (!Sys::IsPrivileged()) GTEST_SKIP() << "needs an elevated administrator";
  const std::string name = "Global\\" + Name("squatted");
  std::wstring wide;
  ASSERT_FALSE(Sys::ToWide(name, wide));
  const Sys::UniqueHandle squatter(CreateEventW(nullptr, FALSE, FALSE, wide.c_str()));
  ASSERT_TRUE(squatter);
  auto holder = NamedEvent::Create(name);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(NamedEvent::Create(name));
  EXPECT_TRUE(NamedEvent::Signal(name));
  EXPECT_TRUE(holder->Wait());
  EXPECT_EQ(WaitForSingleObject(squatter.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the signal reached the squatter's event";
}

}  // namespace
}  // namespace Tessel
