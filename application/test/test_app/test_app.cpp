// A small program on the framework, driven by its environment, for tests that
// need a real process: exit status, signals, files, process-wide state.
//   TEST_APP_MODE   "throw" (Main throws a framework error), "std" (a
//                   standard exception), "wait" (waits for a termination
//                   request), "components" (uses the pool and the timer)
//                   "rpcserve" (serves "echo" and publishes "tick" messages,
//                   "<pid>:<n>", on its RPC server until a termination request), "rpcclient" (calls
//                   "echo" and takes "tick" publications through its RPC
//                   client until a termination request)
//                   "bus" (an asynchronous publication whose handler outlasts
//                   its time-out)
//   TEST_APP_PRINT  comma-separated keys whose values Main prints
//   TEST_APP_SINGLETON  "exit" or "stay": the duplicate handler prints
//                   "duplicate" and lets a second instance end or run on;
//                   the activate handler notes "activated"
//   TEST_APP_OUT    file the rpc modes append what happened to, a line each

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tessel/application/entry_point.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/process.h"
#include "tessel/foundation/string/any.h"
#include "tessel/foundation/string/string_util.h"
#include "tessel/rpc/rpc_client.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/rpc/subscribe.h"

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
  void OnAfterLoadConfiguration() override {
    TESSEL_LOG(1) << "hook AfterLoad";
    const std::string singleton = Env("TEST_APP_SINGLETON");
    if (singleton.empty()) return;
    GetApplicationSingleton()->SetDuplicateHandler([singleton] {
      std::cout << "duplicate" << std::endl;
      return singleton == "exit";
    });
    GetApplicationSingleton()->SetActivateHandler([] { Note("activated"); });
  }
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
    if (mode == "rpcserve") return ServeRpc();
    if (mode == "rpcclient") return CallRpc();
    if (mode == "bus") return UseBus();
    return 5;
  }

 private:
  // One line to TEST_APP_OUT, complete when the reader sees it.
  static void Note(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream(Env("TEST_APP_OUT"), std::ios::app) << line << std::endl;
  }

  int ServeRpc() {
    GetRpcServer()->GetRpcServer("").RegisterHandler(
        "echo", [](uint64_t, const char* data, uint32_t size, std::string& result) {
          result.assign(data, size);
        });
    auto& subscribe = GetRpcServer()->GetRpcServerSubscribe("");
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      for (int tick = 0; !done; ++tick) {
        subscribe.Publish(
            "tick", std::to_string(Tessel::Process::Current()->Id()) + ":" + std::to_string(tick),
            false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a steady beat
      }
    });
    Note("serving " + std::to_string(Tessel::Process::Current()->Id()));
    WaitForTerminationRequest();
    done = true;
    ticker.join();
    return 0;
  }

  int CallRpc() {
    GetRpcClient()->GetRpcClientSubscribe("").Subscribe(
        "tick", [](const char* data, uint32_t size) { Note("tick " + std::string(data, size)); });
    std::atomic<bool> done{false};
    std::thread caller([&] {
      auto& client = GetRpcClient()->GetRpcClient("");
      while (!done) {
        std::string result;
        if (client.Call("echo", "hello", result, 5) == Tessel::Rpc::RpcStatus::Success) {
          Note("echo " + result);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // until connected
      }
    });
    WaitForTerminationRequest();
    done = true;
    caller.join();
    return 0;
  }

  // A handler that takes a second against a time-out of 100 ms: the
  // time-out fires once, and the handler still completes.
  int UseBus() {
    auto* bus = GetMessageBus();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    auto record = [&](const std::string& event) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
      changed.notify_all();
    };
    const auto start = std::chrono::steady_clock::now();
    bus->Subscribe(7, [&](Tessel::Any a, Tessel::Any) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the slow handler itself
      record("handled " + Tessel::AnyCast<std::string>(a));
    });
    bus->PublishAsync(
        7, 100,
        [&](int id, Tessel::Any a, Tessel::Any b) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
          record("timeout " + std::to_string(id) + " " + Tessel::AnyCast<std::string>(a) + " " +
                 std::to_string(Tessel::AnyCast<int>(b)) + " after " + std::to_string(ms));
        },
        std::string("message"), 42);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() == 2; });
    for (const auto& event : events) std::cout << event << "\n";
    std::cout << std::flush;
    return 0;
  }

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
