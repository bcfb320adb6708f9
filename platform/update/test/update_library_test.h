// The update library against feeds made with tessel-feed, for its tests: a
// loopback feed server and a fixture with the library's settings in a
// registry key of the test's own.
#pragma once

// Before <httplib.h>, whose <windows.h> makes HKEY_LOCAL_MACHINE and its kin
// macros on Windows (here the roots are RegistryRoot::*).
// clang-format off
#include "tessel/foundation/system/registry_key.h"
// clang-format on

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib_orbi_update3_impl.h"
#include "tar_writer.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/system/system_info.h"
#include "tessel/platform/orbi_update3.h"
#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"

namespace OrbiUpdate3 {

inline constexpr const char* kRegistryKey = "SOFTWARE\\corvid\\SSDUpdate";

// Serves a folder under "/feed" over loopback HTTP, counting requests; a
// "stall.tar" missing from the folder is sent in part, then held back until
// the server goes.
class FeedServer {
 public:
  explicit FeedServer(const std::filesystem::path& root) {
    server_.set_mount_point("/feed", root.string());
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard<std::mutex> lock(staleLock_);
      if (!staleSignature_.empty() && req.path.size() >= 18 &&
          req.path.compare(req.path.size() - 18, 18, "/manifest.json.sig") == 0) {
        res.set_content(std::exchange(staleSignature_, std::string()), "application/octet-stream");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/feed/.*/stall.tar", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         sink.write("partial", 7);
                                         slowStarted_ = true;
                                         release_.Pass(std::chrono::seconds(60));
                                         return false;  // then the connection drops
                                       });
    });
    // An "endless.tar" missing from the folder never ends.
    server_.Get("/feed/.*/endless.tar", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         static const std::string zeros(1 << 16, '\0');
                                         return sink.write(zeros.data(), zeros.size());
                                       });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    Tessel::Testing::Eventually([this] { return server_.is_running(); });
  }
  ~FeedServer() {
    release_.Open();
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests() const { return requests_; }
  bool SlowStarted() const { return slowStarted_; }
  // Ends the stalled transfer (the connection drops).
  void ReleaseStall() { release_.Open(); }
  // Answers the next request for a signature with these bytes, as a reader
  // sees the feed while a publisher is half-way through.
  void ServeStaleSignatureOnce(std::string bytes) {
    std::lock_guard<std::mutex> lock(staleLock_);
    staleSignature_ = std::move(bytes);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::atomic<bool> slowStarted_{false};
  Tessel::Testing::Gate release_;
  std::mutex staleLock_;
  std::string staleSignature_;
};

// The key below which this process keeps the settings the library reads:
// test programs may run side by side in one registry (Windows' own; on
// Linux each also has a store root of its own).
inline std::string OwnSettingsBase() {
  return "SOFTWARE\\TesselTest\\update-" + std::to_string(Tessel::CurrentProcessId());
}
// Where this process keeps what the library reads from `key`.
inline std::string OwnSettingsKey(const std::string& key) { return OwnSettingsBase() + "\\" + key; }

// What a host hands the library: the machine registry, as the framework
// reads it (below the test's own key).
inline bool ReadRegistry(const std::string& key, const std::string& value, std::string& data) {
  try {
    Tessel::RegistryKey registry(Tessel::RegistryRoot::LocalMachine, OwnSettingsKey(key), true);
    if (!registry.Exists(value)) return false;
    data = registry.GetString(value);
    return true;
  } catch (const Tessel::FrameworkException&) {
    return false;
  }
}

class UpdateLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLibOrbiUpdate3RegistryReader(ReadRegistry);
    Tessel::Testing::SetEnvironment("TESSEL_REGISTRY_ROOT", registry_.path().string());
    publicKey_ = NewKey(key_);
    SetValue("UpdateKey", publicKey_);
    SetValue("UpdateFeed", feed_.path().string());
    std::filesystem::create_directory(install_);
  }
  void TearDown() override {
    try {
      Tessel::RegistryKey(Tessel::RegistryRoot::LocalMachine, OwnSettingsBase(), false).DeleteKey();
    } catch (const Tessel::FrameworkException&) {
      // nothing was written
    }
    Tessel::Testing::SetEnvironment("TESSEL_REGISTRY_ROOT", std::nullopt);
    SetLibOrbiUpdate3RegistryReader(nullptr);
  }

  std::string NewKey(const std::string& file) {
    Tessel::Testing::ChildResult r = Tessel::Testing::RunChild(TESSEL_FEED_PATH, {"keygen", file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  void SetValue(const std::string& name, const std::string& value) {
    Tessel::RegistryKey(Tessel::RegistryRoot::LocalMachine, OwnSettingsKey(kRegistryKey), false)
        .SetString(name, value);
  }
  void DeleteValue(const std::string& name) {
    Tessel::RegistryKey(Tessel::RegistryRoot::LocalMachine, OwnSettingsKey(kRegistryKey), false)
        .DeleteValue(name);
  }
  void Publish(const std::vector<std::string>& options, const std::string& package,
               const std::string& key = "") {
    std::vector<std::string> args = {"publish", feed_.path().string(), "ssdupdate", "--key",
                                     key.empty() ? key_ : key};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(package);
    Tessel::Testing::ChildResult r = Tessel::Testing::RunChild(TESSEL_FEED_PATH, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The firmware resource 2.0 as a package of two files.
  void PublishFirmware(const std::vector<std::string>& options = {}) {
    Tessel::Testing::WriteTar(dir_.File("fw-2.0.tar.gz"),
                              {{"bin/fw.bin", "firmware two"}, {"notes.txt", "what changed"}},
                              true);
    std::vector<std::string> all = {"--resource", "fw", "--version", "2.0", "--desc", "fixes"};
    all.insert(all.end(), options.begin(), options.end());
    Publish(all, dir_.File("fw-2.0.tar.gz"));
  }

  static UpdateTarget Target(const std::string& tag, const std::string& version) {
    return {"ssdupdate", "SSDUpdate", version, tag};
  }
  template <typename Req>
  static Req Request(const UpdateTarget& target) {
    Req request;
    static_cast<UpdateTarget&>(request) = target;
    return request;
  }

  // Polls until the job leaves Running in `stage`; its last progress.
  ProgressRes WaitFor(LibOrbiUpdate3& library, const UpdateTarget& target, int32_t stage) {
    ProgressRes progress;
    EXPECT_TRUE(Tessel::Testing::Eventually([&] {
      ErrorRes error;
      progress = {};
      return library.Progress(Request<ProgressReq>(target), progress, error) &&
             progress.stage == stage && progress.status != kStatusRunning;
    }));
    return progress;
  }

  // Starts a download and waits for its end; how it ended, or stage 0 when
  // it would not start.
  ProgressRes Downloaded(LibOrbiUpdate3& library, const UpdateTarget& target,
                         DownloadRes& response) {
    ErrorRes error;
    if (!library.DownLoad(Request<DownloadReq>(target), response, error)) {
      ADD_FAILURE() << error.message;
      return {};
    }
    return WaitFor(library, target, kStageDownload);
  }

  bool Setup(LibOrbiUpdate3& library, const UpdateTarget& target, const std::string& path,
             ErrorRes& error) {
    SetupReq request = Request<SetupReq>(target);
    request.installPath = path;
    SetupRes response;
    return library.Setup(request, response, error);
  }

  Tessel::Testing::TempDir registry_;
  Tessel::Testing::TempDir feed_;
  Tessel::Testing::TempDir dir_;
  std::string key_ = dir_.File("publisher.key");
  std::string publicKey_;
  std::filesystem::path install_ = dir_ / "install";
};

}  // namespace OrbiUpdate3
