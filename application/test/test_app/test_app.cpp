// A small program on the framework, driven by its environment, for tests that
// need a real process: exit status, signals, files, process-wide state.
//   TEST_APP_MODE   "throw" (Main throws a framework error), "std" (a
//                   standard exception), "wait" (waits for a termination
//                   request), "components" (uses the pool and the timer)
//   TEST_APP_PRINT  comma-separated keys whose values Main prints
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "tessel/application/entry_point.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/string/string_util.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class TestApp : public Tessel::Application {
 protected:
  void DefineOptions(Tessel::OptionSet& options) override {
    options.AddOption(Tessel::Option("name", "n")
                          .Argument()
                          .SetCallback([this](const std::string&, const std::string& value) {
                            Config().SetString("test.name", value);
                          }));
    options.AddOption(
        Tessel::Option("flag", "f").SetCallback([this](const std::string&, const std::string&) {
          Config().SetString("test.flag", "yes");
        }));
  }

  void OnBeforeLoadConfiguration() override { TESSEL_LOG(1) << "hook BeforeLoad"; }
  void OnAfterLoadConfiguration() override { TESSEL_LOG(1) << "hook AfterLoad"; }
  void OnBeforeStartSubsystem() override { TESSEL_LOG(1) << "hook BeforeStart"; }
  void OnAfterStartSubsystem() override { TESSEL_LOG(1) << "hook AfterStart"; }
  void OnBeforeStopSubsystem() override { TESSEL_LOG(1) << "hook BeforeStop"; }
  void OnAfterStopSubsystem() override { TESSEL_LOG(1) << "hook AfterStop"; }

  int Main(const std::vector<std::string>& args) override {
    std::cout << "args:";
    for (const auto& arg : args) std::cout << " [" << arg << "]";
    std::cout << "\n";
    for (const auto& key : Tessel::Split(Env("TEST_APP_PRINT"), ",")) {
      std::cout << key << "=" << Config().GetString(key, "<absent>") << "\n";
    }
    std::cout << std::flush;

    std::string mode = Env("TEST_APP_MODE");
    if (mode == "throw") TESSEL_THROW(NotFoundException, "no such thing");
    if (mode == "std") throw std::runtime_error("plain failure");
    if (mode == "wait") {
      std::cout << "waiting" << std::endl;
      WaitForTerminationRequest();
      std::cout << "terminated" << std::endl;
    }
    if (mode == "components") return UseComponents();
    return 5;
  }

 private:
  int UseComponents() {
    std::mutex mutex;
    std::condition_variable done;
    int ran = 0;
    auto finish = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++ran;
      done.notify_all();
    };
    GetThreadPool()->Post(finish);
    GetTimer()->AddRelative("test", finish, 1000000, true, false);
    std::unique_lock<std::mutex> lock(mutex);
    bool ok = done.wait_for(lock, std::chrono::seconds(30), [&] { return ran == 2; });
    std::cout << (ok ? "components ok" : "components stuck") << std::endl;
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) { return Tessel::ApplicationMain<TestApp>(argc, argv); }
