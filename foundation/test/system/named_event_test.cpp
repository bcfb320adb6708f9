/*
 * Exercises a name that one holder at a time can own and that others can signal, first inside one
 * process and then across forked ones. Each test builds its name once and passes it to whoever
 * competes for it. A child reports over a pipe whether it took the name, so the parent makes its
 * own attempts only after the child's attempt is over. OtherProcess packs that exchange, with an
 * optional change of user and an orderly or violent end. The tests that change user or keep a name
 * past its holder need root and skip themselves otherwise.
 */
#include "tessel/foundation/system/named_event.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace Tessel {
namespace {

// Unique per test run: other runs on the machine must not collide.
std::string Name(const std::string& what) {
  // The pid is the caller's, so a forked child must use the string built before the fork; calling
  // this in the child would give another name.
  return "test/" + what + "/" + std::to_string(getpid());
}

TEST(NamedEventTest, OneHolderAtATimeAndSignalsReachIt) {
  const std::string name = Name("holder");
  EXPECT_FALSE(NamedEvent::Signal(name)) << "nobody holds it yet";
  auto holder = NamedEvent::Create(name);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(NamedEvent::Create(name));
  EXPECT_TRUE(NamedEvent::Signal(name));
  EXPECT_TRUE(holder->Wait());
  // The thread may interrupt before or after the wait below begins, and both orders must end it
  // with false.
  std::thread interrupter([&] { holder->Interrupt(); });
  EXPECT_FALSE(holder->Wait());
  interrupter.join();
  holder->Interrupt();
  EXPECT_FALSE(holder->Wait()) << "an interrupt before the wait counts too";
  // Were the earlier interrupt still pending, the wait after this signal would return false.
  EXPECT_TRUE(NamedEvent::Signal(name));
  EXPECT_TRUE(holder->Wait()) << "and only once";
  holder.reset();
  EXPECT_TRUE(NamedEvent::Create(name)) << "free again once its holder is gone";
}

TEST(NamedEventTest, AHolderThatNeverWaitsDoesNotHoldUpSignallers) {
  const std::string name = Name("busy");
  auto holder = NamedEvent::Create(name);
  ASSERT_TRUE(holder);
  // Nothing takes the signals out, so a Signal that blocked on a full queue would hang the test
  // here.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(NamedEvent::Signal(name));
}

TEST(NamedEventTest, LongNamesAreDistinct) {
  // The two names differ only in their last 200 characters, so cutting them to a common length
  // would make them collide.
  const std::string a = Name("long") + std::string(200, 'a');
  const std::string b = Name("long") + std::string(200, 'b');
  auto first = NamedEvent::Create(a);
  ASSERT_TRUE(first);
  EXPECT_TRUE(NamedEvent::Create(b));
  EXPECT_FALSE(NamedEvent::Create(a));
}

TEST(NamedEventTest, AKilledHolderFreesTheName) {
  const std::string name = Name("killed");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto holder = NamedEvent::Create(name);
    char ok = holder ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
    // SIGKILL ends the child here, so the holder's destructor never runs and only the system can
    // free the name.
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_FALSE(NamedEvent::Create(name));
  kill(child, SIGKILL);
  // Once this returns the child has ended; trying the name straight after kill could still find it
  // held.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(NamedEvent::Create(name));
  close(ready[0]);
  close(ready[1]);
}

// Another process that tries to take a name (as `user` when given), says
// whether it holds it, and keeps it until it is killed or let go.
class OtherProcess {
 public:
  // `then` runs in the child on a copy of the test's memory, so what it changes is lost and only
  // its result comes back, folded into the one byte.
  OtherProcess(const std::string& name, std::optional<uid_t> user,
               const std::function<bool(NamedEvent&)>& then = {}) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // With its own copy of the write end open, the child's read below would never see end of
      // file.
      close(release_[1]);
      // The groups go first, because after setuid the process may no longer change them.
      if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0))
        _exit(10);
      auto holder = NamedEvent::Create(name);
      char held = holder && (!then || then(*holder)) ? 'y' : 'n';
      [[maybe_unused]] ssize_t n = write(ready_[1], &held, 1);
      // No byte is ever sent: the read returns 0 when End closes the other end.
      n = read(release_[0], &held, 1);  // until the test lets go
      holder.reset();
      _exit(0);
    }
    close(release_[0]);
    char held = 0;
    holds_ = pid_ > 0 && read(ready_[0], &held, 1) == 1 && held == 'y';
  }
  ~OtherProcess() { End(false); }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  bool Holds() const { return holds_; }
  // Ends it: killed, so that it cleans nothing up, or let go.
  void End(bool killed) {
    if (pid_ <= 0) return;
    if (killed) kill(pid_, SIGKILL);
    // This has to come before waitpid, since a child that was not killed exits only after its read
    // returns.
    close(release_[1]);
    waitpid(pid_, nullptr, 0);
    close(ready_[0]);
    close(ready_[1]);
    // Makes a second call do nothing, so the destructor may follow an explicit End.
    pid_ = 0;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = 0;
  bool holds_ = false;
};

constexpr uid_t kNobody = 65534;

TEST(NamedEventTest, AnUnprivilegedHoldDoesNotStopAPrivilegedHolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string name = Name("stranger");
  OtherProcess stranger(name, kNobody);
  ASSERT_TRUE(stranger.Holds());
  auto holder = NamedEvent::Create(name);
  ASSERT_TRUE(holder) << "another user's hold is ignored";
  EXPECT_FALSE(OtherProcess(name, std::nullopt).Holds()) << "root's hold counts for root";
  stranger.End(true);
  EXPECT_FALSE(OtherProcess(name, kNobody).Holds())
      << "and for everyone else, also once the stranger is gone";
  holder.reset();
  // The result is negated: Holds() is true only if the name was taken and the keep was refused.
  OtherProcess unprivileged(name, kNobody, [](NamedEvent& event) {
    return !event.KeepWhileRunning(static_cast<int32_t>(getpid()));
  });
  EXPECT_TRUE(unprivileged.Holds()) << "free again; an unprivileged holder keeps it for nobody";
}

TEST(NamedEventTest, AKeptProcessKeepsTheNamePastItsHolder) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged holder can keep a name";
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder ended");
    const std::string name = Name(killed ? "kept-killed" : "kept-ended");
    const pid_t child = fork();
    if (child == 0) {
      pause();
      _exit(0);
    }
    OtherProcess holder(name, std::nullopt,
                        [&](NamedEvent& event) { return event.KeepWhileRunning(child); });
    ASSERT_TRUE(holder.Holds());
    holder.End(killed);
    // A refused Create reports the kept pid here, and the successful one further down sets it back
    // to 0.
    int32_t keeper = 0;
    EXPECT_FALSE(NamedEvent::Create(name, &keeper));
    EXPECT_EQ(keeper, child);
    EXPECT_FALSE(OtherProcess(name, kNobody).Holds()) << "kept against everyone";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(NamedEvent::Create(name, &keeper)) << "free once the kept process has ended";
    EXPECT_EQ(keeper, 0);
  }
}

}  // namespace
}  // namespace Tessel
