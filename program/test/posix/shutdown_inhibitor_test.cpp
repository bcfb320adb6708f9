// SSDUpdate holds sleep and shutdown off while its flasher runs, against a
// login manager of the test's own: a private message bus (dbus-daemon with a
// configuration of the test's own), which the program takes for the system
// bus through DBUS_SYSTEM_BUS_ADDRESS, and on it a stand-in that answers
// Inhibit as logind does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>

#include "ssd_update_fixture.h"
#include "tessel/sys/mutex.h"
#include "tessel/sys/posix.h"

extern char** environ;

using ::testing::HasSubstr;
using ::testing::Not;

namespace SSDUpdateTesting {
namespace {

// A message bus of the test's own, ended when it goes.
class PrivateBus {
 public:
  PrivateBus() {
    const fs::path config = dir_ / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        << "<busconfig>\n"
        << "  <listen>unix:path=" << socket_.string() << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
        << "  <policy context=\"default\">\n"
        << "    <allow user=\"*\"/>\n"
        << "    <allow own=\"*\"/>\n"
        << "    <allow send_destination=\"*\"/>\n"
        << "    <allow receive_sender=\"*\"/>\n"
        << "  </policy>\n"
        << "</busconfig>\n";
    std::string configFile = "--config-file=" + config.string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                    configFile.data(), nullptr};
    if (posix_spawn(&pid_, "/usr/bin/dbus-daemon", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    ready_ = pid_ != 0 && Tessel::Testing::Eventually([&] { return fs::exists(socket_); });
  }
  ~PrivateBus() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool Ready() const { return ready_; }
  std::string Address() const { return "unix:path=" + socket_.string(); }

 private:
  Tessel::Testing::TempDir dir_;
  const fs::path socket_ = dir_ / "bus";
  pid_t pid_ = 0;
  bool ready_ = false;
};

// The login manager's part that matters here: Inhibit answers with one end
// of a pipe and keeps the other, as logind does, so that a lock is released
// when every copy of the caller's end is closed.
class StandInLogin {
 public:
  struct Lock {
    std::string what, who, why, mode;
    bool held = false;
  };

  explicit StandInLogin(const std::string& address) {
    ok_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
          sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object(bus_, nullptr, "/org/freedesktop/login1", &StandInLogin::OnCall,
                            this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~StandInLogin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  StandInLogin(const StandInLogin&) = delete;
  StandInLogin& operator=(const StandInLogin&) = delete;

  bool Ok() const { return ok_; }

  // Every lock taken so far, and whether it is still held.
  std::vector<Lock> Locks() {
    Tessel::MutexLock lock(mutex_);
    std::vector<Lock> locks;
    for (const Taken& taken : taken_) {
      Lock now = taken.lock;
      pollfd end{taken.end.Get(), POLLIN, 0};
      now.held = poll(&end, 1, 0) == 0;
      locks.push_back(now);
    }
    return locks;
  }

 private:
  struct Taken {
    Lock lock;
    Tessel::Sys::UniqueFd end;
  };

  static int OnCall(sd_bus_message* call, void* self, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", "Inhibit")) {
      return 0;
    }
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    int result = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    if (result < 0) return result;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
    Taken taken{{what, who, why, mode}, Tessel::Sys::UniqueFd(ends[0])};
    result = sd_bus_reply_method_return(call, "h", ends[1]);
    close(ends[1]);
    auto* login = static_cast<StandInLogin*>(self);
    Tessel::MutexLock lock(login->mutex_);
    login->taken_.push_back(std::move(taken));
    return result < 0 ? result : 1;
  }

  void Serve() {
    while (!stop_) {
      const int result = sd_bus_process(bus_, nullptr);
      if (result < 0) return;
      if (result == 0) sd_bus_wait(bus_, 50'000);
    }
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  Tessel::Mutex mutex_;
  std::vector<Taken> taken_ TESSEL_GUARDED_BY(mutex_);
  std::thread thread_;
};

// A process that runs on: there, and not a zombie.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

const char* const kNotHeldOff = "sleep and shutdown are not held off while the flasher runs (";

// The lock is taken before the flasher starts, with the program's name and
// a reason a user understands, and released as soon as the flasher has
// ended, while the program still reports.
TEST_F(SSDUpdateTest, SleepAndShutdownAreHeldOffWhileTheFlasherRuns) {
  PrivateBus bus;
  ASSERT_TRUE(bus.Ready());
  StandInLogin login(bus.Address());
  ASSERT_TRUE(login.Ok());
  env_["DBUS_SYSTEM_BUS_ADDRESS"] = bus.Address();
  const fs::path record = install_ / "flasher.record";
  FlashUntil(env_, install_ / "release", "go");
  receiver_.Hold(true);
  std::vector<StandInLogin::Lock> whileFlashing;
  bool releasedWhileRunning = false;
  ChildResult r = Run([&](pid_t pid) {
    Tessel::Testing::Eventually([&] { return Lines(record) == 1 && !login.Locks().empty(); });
    whileFlashing = login.Locks();
    std::ofstream(install_ / "release") << "go";
    releasedWhileRunning = Tessel::Testing::Eventually([&] {
                             const std::vector<StandInLogin::Lock> locks = login.Locks();
                             return locks.size() == 1 && !locks[0].held;
                           }) &&
                           Running(pid);
    receiver_.Hold(false);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(whileFlashing.size(), 1u);
  const StandInLogin::Lock& lock = whileFlashing[0];
  EXPECT_EQ(lock.what, "sleep:shutdown");
  EXPECT_EQ(lock.who, "SSDUpdate");
  EXPECT_EQ(lock.why, "The SSD's firmware is being updated. Do not turn off the computer.");
  EXPECT_EQ(lock.mode, "block");
  EXPECT_TRUE(lock.held);
  EXPECT_TRUE(releasedWhileRunning);
  EXPECT_EQ(login.Locks().size(), 1u);
  EXPECT_THAT(Log(), Not(HasSubstr(kNotHeldOff)));
  EXPECT_THAT(Log(), HasSubstr("commentResult : true\n"));
}

// Without a system bus, or without a login manager on it (a container, a
// minimal system), the program says so in one line and flashes as before.
TEST_F(SSDUpdateTest, WithoutALoginManagerTheFlashGoesOn) {
  PrivateBus bus;
  ASSERT_TRUE(bus.Ready());
  struct Case {
    const char* name;
    std::string address;
    const char* why;
  };
  for (const Case& c :
       {Case{"no bus", "unix:path=" + (install_ / "no-bus").string(),
             "no system bus: No such file or directory)"},
        Case{"a bus without a login manager", bus.Address(), "org.freedesktop.login1"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(install_ / "log" / "SSDUpdate.log");
    env_["DBUS_SYSTEM_BUS_ADDRESS"] = c.address;
    ChildResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string log = Log();
    EXPECT_EQ(Count(log, kNotHeldOff), 1u) << log;
    EXPECT_THAT(log, HasSubstr(c.why));
    EXPECT_THAT(log, HasSubstr("return code : 0 mean : 固件刷新成功\n"));
    EXPECT_THAT(log, HasSubstr("commentResult : true\n"));
  }
}

}  // namespace
}  // namespace SSDUpdateTesting
