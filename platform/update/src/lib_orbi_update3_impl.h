// The library's state: one job per target, worked through on one thread.
//
// Threading: the calls may come from any thread; mutex_ guards the jobs and
// the queue, and is never held while a package is fetched, verified or
// installed. A job's fixed part is read without it.
// Errors: as OrbiUpdate3's calls (orbi_update3.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "tessel/platform/orbi_update3.h"
#include "tessel/platform/update_feed.h"
#include "tessel/sys/mutex.h"
#include "tessel/sys/status.h"

namespace OrbiUpdate3 {

// The most a package of a manifest entry without "size" may have.
uint64_t UnsizedPackageLimit();
// Lets tests try the limit without sending hundreds of megabytes.
void SetUnsizedPackageLimitForTesting(uint64_t bytes);

class LibOrbiUpdate3Impl {
 public:
  LibOrbiUpdate3Impl();
  ~LibOrbiUpdate3Impl();
  LibOrbiUpdate3Impl(const LibOrbiUpdate3Impl&) = delete;
  LibOrbiUpdate3Impl& operator=(const LibOrbiUpdate3Impl&) = delete;

  bool Query(const QueryReq& request, QueryRes& response, ErrorRes& error);
  bool DownLoad(const DownloadReq& request, DownloadRes& response, ErrorRes& error);
  bool Progress(const ProgressReq& request, ProgressRes& response, ErrorRes& error);
  bool Setup(const SetupReq& request, SetupRes& response, ErrorRes& error);

 private:
  // What the feed offers for one target.
  struct Offer {
    std::string label;  // the target, for messages
    std::string feed;
    std::string location;  // the application's folder of the feed
    UpdateFeed::Entry entry;
  };

  // A download and then perhaps setups of one package.
  struct Job {
    // Fixed once the job is made.
    Offer offer;
    UpdateTarget target;
    std::string dir;
    std::string filePath;
    // Guarded by the library's mutex_ (which the analysis cannot name from
    // here).
    int32_t stage = kStageDownload;
    int32_t status = kStatusRunning;
    bool verified = false;
    std::string installPath;
    std::string detail;
    int failReads = 0;
    std::atomic<int64_t> bytes{0};
  };

  struct Work {
    std::shared_ptr<Job> job;
    bool install = false;
  };

  using Key = std::tuple<std::string, std::string, std::string>;
  static Key KeyOf(const UpdateTarget& target);

  // Reads, verifies and consults the target's signed manifest.
  bool ReadOffer(const UpdateTarget& target, Offer& offer, ErrorRes& error);
  // The job of the target, or null.
  std::shared_ptr<Job> FindLocked(const UpdateTarget& target) TESSEL_REQUIRES(mutex_);
  // Creates the private cache directory on first use.
  Tessel::Sys::Status EnsureCacheLocked() TESSEL_REQUIRES(mutex_);
  void QueueLocked(Work work) TESSEL_REQUIRES(mutex_);
  void Finish(Job& job, bool ok, const std::string& detail);

  // The library's thread.
  void Run();
  void Download(Job& job);
  void Install(Job& job);

  Tessel::Mutex mutex_;
  Tessel::CondVar wake_;  // work queued, or stopping
  std::map<Key, std::shared_ptr<Job>> jobs_ TESSEL_GUARDED_BY(mutex_);
  std::deque<Work> work_ TESSEL_GUARDED_BY(mutex_);
  std::thread worker_ TESSEL_GUARDED_BY(mutex_);  // joined by the destructor alone
  std::atomic<bool> stopping_{false};
  std::string cacheDir_ TESSEL_GUARDED_BY(mutex_);
  uint64_t nextId_ TESSEL_GUARDED_BY(mutex_) = 0;
};

}  // namespace OrbiUpdate3
