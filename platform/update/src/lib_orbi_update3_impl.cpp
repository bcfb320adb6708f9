/*
 * Serves update requests from a signed feed: the manifest is read afresh for a query or a
 * download, its signature is checked before it is parsed, and one entry is picked for the target.
 * Downloads and setups are queued as jobs for a single worker thread, which writes the outcome
 * into the shared job, where Progress reads it. A target has at most one current job, and a new
 * download replaces it once it is no longer running. Setup works only on a job whose download has
 * been verified, so DownLoad has to come first and finish.
 */
#include "lib_orbi_update3_impl.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "feed_source.h"
#include "library_log.h"
#include "package_install.h"
#include "registry_values.h"
#include "tessel/platform/update_files.h"
#include "tessel/sys/process.h"

#ifndef TESSEL_UPDATE_FEED
#error "the build must define TESSEL_UPDATE_FEED, the default update feed"
#endif
#ifndef TESSEL_UPDATE_PUBKEY
#error "the build must define TESSEL_UPDATE_PUBKEY, the default update key"
#endif

namespace OrbiUpdate3 {
namespace {

namespace fs = std::filesystem;
namespace Sys = Tessel::Sys;

// 1 << 20 is 1,048,576 bytes, the limit given when the manifest is read whole into a string,
// before its signature can be checked.
constexpr size_t kManifestLimit = 1 << 20;

// Atomic because the worker reads it while another thread may set it; a download under way keeps
// the limit it copied at its start.
std::atomic<uint64_t> g_unsizedPackageLimit{UpdateFeed::kUnsizedPackageLimit};
// Anything but 64 bytes fails verification; this only bounds the read.
constexpr size_t kSignatureLimit = 4096;
// Long enough for a publisher to put the second file of the pair in place.
constexpr std::chrono::milliseconds kSignatureRetryPause{500};

bool Fail(ErrorRes& error, int32_t code, const std::string& message) {
  error.code = code;
  error.message = message;
  return false;
}

std::string Label(const UpdateTarget& target) {
  return target.resourceTag.empty() ? target.name : target.name + " resource " + target.resourceTag;
}

// The application key selects the application's folder in the feed, so it must be a plain name.
// The current version is left to ReadOffer, because Setup also calls this and compares no
// versions.
bool CheckTarget(const UpdateTarget& target, ErrorRes& error) {
  if (target.name.empty()) return Fail(error, kBadRequest, "the request names no update name");
  if (!UpdateFeed::IsPlainName(target.appKey)) {
    return Fail(error, kBadRequest,
                "the application key \"" + target.appKey +
                    "\" is not a plain name (letters, digits, '.', '_', '-', '+')");
  }
  return true;
}

// The current version comes from the target passed in. Setup passes the job's own target, so it
// reports the version given at download time, not the one in the setup request.
void FillOffer(const UpdateTarget& target, const UpdateFeed::Entry& entry, QueryRes& response) {
  response.currentVersion = target.currentVersion;
  response.newVersion = entry.version;
  response.isDelta = entry.delta;
  response.desc = entry.desc;
  response.package = entry.package;
  response.sha256 = entry.sha256;
}

// The manifest and its signature, read from the feed.
bool ReadSignedManifest(FeedSource& source, const std::string& location, std::string& manifest,
                        std::string& signature, ErrorRes& error) {
  if (Sys::Status status = source.Read(UpdateFeed::kManifest, kManifestLimit, manifest);
      !status.Ok()) {
    return Fail(error, kFeedUnreadable,
                FeedSource::Missing(status)
                    ? "the feed has no manifest at " + location + "/" + UpdateFeed::kManifest
                    : "the manifest cannot be fetched: " + status.Message());
  }
  if (Sys::Status status = source.Read(UpdateFeed::kSignature, kSignatureLimit, signature);
      !status.Ok()) {
    // A missing signature counts as a bad one, so that an unsigned manifest is told apart from a
    // transfer that merely failed.
    if (FeedSource::Missing(status)) {
      return Fail(
          error, kBadSignature,
          "the manifest is not signed: " + location + "/" + UpdateFeed::kSignature + " is missing");
    }
    return Fail(error, kFeedUnreadable,
                "the manifest signature cannot be fetched: " + status.Message());
  }
  return true;
}

}  // namespace

uint64_t UnsizedPackageLimit() { return g_unsizedPackageLimit; }

void SetUnsizedPackageLimitForTesting(uint64_t bytes) { g_unsizedPackageLimit = bytes; }

LibOrbiUpdate3Impl::LibOrbiUpdate3Impl() = default;

LibOrbiUpdate3Impl::~LibOrbiUpdate3Impl() {
  {
    // Setting the flag under the mutex keeps the worker from missing the wakeup between testing
    // its condition and going to sleep. The lock has to be released before the join, since the
    // worker needs it to finish its job.
    Tessel::MutexLock lock(mutex_);
    stopping_ = true;
    wake_.NotifyAll();
  }
  if (worker_.joinable()) worker_.join();
  // Only after the join, because the worker may be using files in this directory until then.
  if (!cacheDir_.empty()) {
    std::error_code ignored;
    fs::remove_all(fs::u8path(cacheDir_), ignored);
  }
}

// The current version is not part of the key, so requests that differ only in it find the same
// job.
LibOrbiUpdate3Impl::Key LibOrbiUpdate3Impl::KeyOf(const UpdateTarget& target) {
  return {target.appKey, target.name, target.resourceTag};
}

// Runs without the mutex, since it reads the feed and may sleep; a slow feed then does not hold up
// Progress. On failure the offer may be partly filled and must not be used.
bool LibOrbiUpdate3Impl::ReadOffer(const UpdateTarget& target, Offer& offer, ErrorRes& error) {
  if (!CheckTarget(target, error)) return false;
  offer.label = Label(target);
  std::string key = RegistryKeyOf(target.name);
  std::string where = " under HKEY_LOCAL_MACHINE\\" + key;

  // The built-in key serves only when the read yields no value at all; an empty text that was read
  // is not replaced by it but refused below.
  std::string keyText = ReadRegistryValue(key, "UpdateKey").value_or(TESSEL_UPDATE_PUBKEY);
  if (keyText.empty()) {
    return Fail(error, kNoTrustedKey, "no trusted update key: set UpdateKey" + where);
  }
  std::string publicKey = UpdateFeed::DecodePublicKey(keyText);
  if (publicKey.empty()) {
    return Fail(error, kNoTrustedKey,
                "no trusted update key: UpdateKey" + where + " is not a base64 Ed25519 key");
  }
  offer.feed = ReadRegistryValue(key, "UpdateFeed").value_or(TESSEL_UPDATE_FEED);
  if (offer.feed.empty()) return Fail(error, kNoFeed, "no update feed: set UpdateFeed" + where);
  FeedSource source(offer.feed, target.appKey);
  if (!source.Valid()) {
    return Fail(error, kNoFeed,
                "UpdateFeed \"" + offer.feed + "\"" + where +
                    " is neither an absolute directory nor an http(s) URL");
  }
  offer.location = source.Location();

  std::string manifest, signature;
  // A publisher replaces the manifest and its signature one after the
  // other; a reader in between sees a pair that does not verify, and reads
  // it again once, after a pause.
  for (int attempt = 0;; ++attempt) {
    if (!ReadSignedManifest(source, offer.location, manifest, signature, error)) return false;
    if (UpdateFeed::VerifySignature(publicKey, manifest, signature)) break;
    // With a pair that keeps failing, attempt 0 pauses and attempt 1 gives up, so there are at
    // most two reads and one pause. Stopping skips the pause.
    if (attempt == 1 || stopping_) {
      return Fail(error, kBadSignature,
                  "manifest signature does not verify with UpdateKey: " + offer.location + "/" +
                      UpdateFeed::kManifest + " is refused");
    }
    std::this_thread::sleep_for(kSignatureRetryPause);
  }
  // Parsed only after the signature has passed, so no package name or digest from an unverified
  // manifest gets into an offer.
  UpdateFeed::Manifest parsed;
  if (Sys::Status status = UpdateFeed::ParseManifest(manifest, parsed); !status.Ok()) {
    return Fail(error, kFeedUnreadable, "the signed manifest is not usable: " + status.Message());
  }
  // Points into parsed, which ends with this call; that is why the entry is copied into the offer
  // at the end.
  const UpdateFeed::Entry* entry = nullptr;
  if (target.resourceTag.empty()) {
    if (parsed.application) entry = &*parsed.application;
  } else {
    auto it = parsed.resources.find(target.resourceTag);
    if (it != parsed.resources.end()) entry = &it->second;
  }
  if (!entry)
    return Fail(error, kNoUpdate, "no update: the feed offers nothing for " + offer.label);
  if (!UpdateFeed::IsVersion(target.currentVersion)) {
    return Fail(error, kBadRequest,
                "the current version \"" + target.currentVersion + "\" of " + offer.label +
                    " is not a dotted number");
  }
  // An older offer is refused like an equal one, so an old manifest with a valid signature cannot
  // bring a downgrade: for a current version of 2.1, offers of 2.1 and 2.0 both end here.
  if (UpdateFeed::CompareVersions(entry->version, target.currentVersion) <= 0) {
    return Fail(error, kNoUpdate,
                "no update: " + offer.label + " " + target.currentVersion +
                    " is current (the feed offers " + entry->version + ")");
  }
  offer.entry = *entry;
  return true;
}

// Leaves the jobs alone and keeps nothing of the offer; a later DownLoad reads the feed again and
// may find a newer version.
bool LibOrbiUpdate3Impl::Query(const QueryReq& request, QueryRes& response, ErrorRes& error) {
  Offer offer;
  if (!ReadOffer(request, offer, error)) return false;
  FillOffer(request, offer.entry, response);
  return true;
}

// Success means that the job is queued, not that the package has arrived. The file at downloadPath
// appears only once the worker has verified it, and Progress tells when.
bool LibOrbiUpdate3Impl::DownLoad(const DownloadReq& request, DownloadRes& response,
                                  ErrorRes& error) {
  Offer offer;
  if (!ReadOffer(request, offer, error)) return false;
  std::shared_ptr<Job> replaced;
  Tessel::MutexLock lock(mutex_);
  std::shared_ptr<Job> current = FindLocked(request);
  if (current && current->status == kStatusRunning) {
    return Fail(error, kBusy,
                "a " + std::string(current->stage == kStageDownload ? "download" : "setup") +
                    " of " + offer.label + " is still running");
  }
  if (Sys::Status status = EnsureCacheLocked(); !status.Ok()) {
    return Fail(error, kLocalFailure, status.Message());
  }
  auto job = std::make_shared<Job>();
  job->offer = offer;
  job->target = request;
  // A number of its own for each job, such as 1 and then 2, keeps a new download out of the
  // directory of the job it replaces.
  job->dir = cacheDir_ + "/" + std::to_string(++nextId_);
  job->filePath = job->dir + "/" + offer.entry.package;
  replaced = std::exchange(jobs_[KeyOf(request)], job);
  QueueLocked({job, false});
  lock.Unlock();

  // Deleted outside the lock, so other calls need not wait for the disk. The replaced job was not
  // running, so the worker is not using its directory.
  if (replaced) {
    std::error_code ignored;
    fs::remove_all(fs::u8path(replaced->dir), ignored);
  }
  FillOffer(request, offer.entry, response);
  response.downloadPath = job->filePath;
  ORBI_LOG(1) << offer.label << ": downloading " << offer.entry.package << " ("
              << offer.entry.version << ") from " << offer.location;
  return true;
}

bool LibOrbiUpdate3Impl::Progress(const ProgressReq& request, ProgressRes& response,
                                  ErrorRes& error) {
  Tessel::MutexLock lock(mutex_);
  std::shared_ptr<Job> job = FindLocked(request);
  if (!job) {
    return Fail(error, kNoJob, "nothing is downloaded or installed for " + Label(request));
  }
  response.stage = job->stage;
  response.status = job->status;
  response.bytes = job->bytes;
  response.filePath = job->filePath;
  response.detail = job->detail;
  // A failed download is reported twice and then forgotten: the first read raises failReads to 1,
  // the second to 2 and erases the job, and a third gets kNoJob. A failed setup stays, as its
  // package can still be used.
  if (job->stage == kStageDownload && job->status == kStatusFail && ++job->failReads >= 2) {
    jobs_.erase(KeyOf(request));
  }
  return true;
}

// Checks the job, hashes the package without the lock, then checks the job again before queueing
// it, because other calls may have changed it in between.
bool LibOrbiUpdate3Impl::Setup(const SetupReq& request, SetupRes& response, ErrorRes& error) {
  if (!CheckTarget(request, error)) return false;
  if (request.installPath.empty())
    return Fail(error, kBadRequest, "the request has no install path");
  std::string label = Label(request);
  std::shared_ptr<Job> job;
  {
    Tessel::MutexLock lock(mutex_);
    job = FindLocked(request);
    if (!job || !job->verified) {
      return Fail(error, kNotVerified,
                  "no verified package for " + label + ": it has to be downloaded first");
    }
    // A running download is not verified yet and was refused above, so a running job here is a
    // setup. Repeating the request with the same path succeeds without queueing it twice.
    if (job->status == kStatusRunning) {
      if (job->installPath != request.installPath) {
        return Fail(error, kBusy,
                    "a setup of " + label + " into " + job->installPath + " is still running");
      }
      FillOffer(job->target, job->offer.entry, response);
      response.installPath = job->installPath;
      return true;  // accepted already
    }
  }

  // The package was verified when it arrived; make sure it is still that one.
  std::string digest;
  // Hashing a large file under the mutex would block Progress for all targets. A changed package
  // is reported to the caller here at once, though the worker checks the digest again when it
  // installs.
  const bool intact =
      UpdateFeed::Sha256File(job->filePath, digest).Ok() && digest == job->offer.entry.sha256;
  if (!intact) {
    {
      Tessel::MutexLock lock(mutex_);
      // A newer download may have taken this key during the hashing, and its job must not be
      // erased.
      if (FindLocked(request) == job) jobs_.erase(KeyOf(request));
    }
    std::error_code ignored;
    fs::remove_all(fs::u8path(job->dir), ignored);
    std::string message = "package checksum mismatch: " + job->filePath +
                          " changed after it was verified; download it again";
    ORBI_LOG(3) << label << ": " << message;
    return Fail(error, kChecksumMismatch, message);
  }

  Tessel::MutexLock lock(mutex_);
  if (FindLocked(request) != job) {
    return Fail(error, kBusy, "a newer download of " + label + " replaced the package; try again");
  }
  if (job->status == kStatusRunning) {
    if (job->installPath != request.installPath) {
      return Fail(error, kBusy,
                  "a setup of " + label + " into " + job->installPath + " is still running");
    }
    FillOffer(job->target, job->offer.entry, response);
    response.installPath = job->installPath;
    return true;  // accepted meanwhile by another caller
  }
  // From here Progress reports the setup, and DownLoad answers kBusy for this target. The verified
  // flag stays set, so a failed setup can be tried again without another download.
  job->stage = kStageSetup;
  job->status = kStatusRunning;
  job->installPath = request.installPath;
  job->detail.clear();
  QueueLocked({job, true});
  lock.Unlock();
  FillOffer(job->target, job->offer.entry, response);
  response.installPath = request.installPath;
  ORBI_LOG(1) << label << ": installing " << job->offer.entry.package << " ("
              << job->offer.entry.version << ") into " << request.installPath;
  return true;
}

// The shared pointer keeps the job alive for the caller after the lock is released, even if the
// job is erased or replaced.
std::shared_ptr<LibOrbiUpdate3Impl::Job> LibOrbiUpdate3Impl::FindLocked(
    const UpdateTarget& target) {
  auto it = jobs_.find(KeyOf(target));
  return it == jobs_.end() ? nullptr : it->second;
}

Sys::Status LibOrbiUpdate3Impl::EnsureCacheLocked() {
  if (!cacheDir_.empty()) return {};
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // A fresh name nobody could have prepared; the packages are ours alone.
  std::random_device random;
  std::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir =
        temp / ("tessel-update-" + std::to_string(Tessel::Sys::CurrentProcessId()) + "-" +
                std::to_string(random()) + std::to_string(random()));
    error = UpdateFiles::MakeDirectory(dir, 0700, true);
    if (!error) {
      // Set only after the directory exists, so a failure leaves it empty: the next DownLoad tries
      // again, and the destructor has nothing to remove.
      cacheDir_ = dir.u8string();
      return {};
    }
    // Only a name already taken is worth another try with new random numbers; other errors, such
    // as a missing permission, would most likely come back.
    if (error != std::errc::file_exists) break;
  }
  return Sys::Status::Failed(
      error, "cannot create a cache directory under " + temp.u8string() + ": " + error.message());
}

// The first work starts the thread, so an instance used only for Query has none. The thread is
// never replaced, so jobs run one at a time in the order queued. It may start while the mutex is
// held, as Run waits for that mutex.
void LibOrbiUpdate3Impl::QueueLocked(Work work) {
  work_.push_back(std::move(work));
  if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  wake_.NotifyAll();
}

// Status and detail change under one lock, so Progress never sees a new status with an old detail.
// A setup leaves verified as it was.
void LibOrbiUpdate3Impl::Finish(Job& job, bool ok, const std::string& detail) {
  Tessel::MutexLock lock(mutex_);
  job.status = ok ? kStatusSuccess : kStatusFail;
  job.detail = detail;
  if (job.stage == kStageDownload) job.verified = ok;
}

void LibOrbiUpdate3Impl::Run() {
  Tessel::Sys::NameThisThread("OrbiUpdate3");
  for (;;) {
    Work work;
    {
      Tessel::MutexLock lock(mutex_);
      wake_.Wait(lock, [&]() TESSEL_REQUIRES(mutex_) { return stopping_ || !work_.empty(); });
      // Stopping goes before queued work, so whatever is still waiting is dropped.
      if (stopping_) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    if (work.install) {
      Install(*work.job);
    } else {
      Download(*work.job);
    }
  }
}

// Writes to a .part file and gives it its final name only when the transfer, the size limit and
// the digest have passed, so a package that failed them never appears at filePath. An empty detail
// at the end means success.
void LibOrbiUpdate3Impl::Download(Job& job) {
  const UpdateFeed::Entry& entry = job.offer.entry;
  std::string partial = job.filePath + ".part";
  std::string detail;
  UpdateFiles::File file;
  std::error_code created = UpdateFiles::MakeDirectory(fs::u8path(job.dir), 0700, true);
  if (!created) created = UpdateFiles::File::CreateNew(fs::u8path(partial), 0600, file, true);
  if (created) {
    detail = "package download failed: cannot write " + partial + ": " + created.message();
  } else {
    UpdateFeed::Sha256 digest;
    std::string writeError;
    const uint64_t limit = entry.size.value_or(UnsizedPackageLimit());
    uint64_t received = 0;
    auto sink = [&](const char* data, size_t size) {
      // A feed that sends without end must not fill the disk.
      received += size;
      if (received > limit) {
        writeError = "package download failed: " + entry.package + " is larger than " +
                     std::to_string(limit) + " bytes" +
                     (entry.size ? ", the size the signed manifest gives"
                                 : ", the most a package without a size in the manifest may have");
        return false;
      }
      digest.Update(data, size);
      if (std::error_code error = file.WriteAll(data, size)) {
        writeError = "package download failed: cannot write " + partial + ": " + error.message();
        return false;
      }
      // Atomic, so that Progress can follow the transfer without the worker taking the mutex for
      // every chunk.
      job.bytes += static_cast<int64_t>(size);
      return true;
    };
    FeedSource source(job.offer.feed, job.target.appKey);
    const Sys::Status fetched = source.Fetch(entry.package, sink, stopping_);
    // Close stands first in the condition so that it runs on every path. Its error may be the
    // first sign of lost data, but it does not hide an earlier cause.
    if (file.Close() && fetched.Ok() && writeError.empty()) {
      writeError = "package download failed: cannot write " + partial;
    }
    std::error_code kept;
    if (!writeError.empty()) {
      detail = writeError;
    } else if (FeedSource::Missing(fetched)) {
      detail =
          "package download failed: the feed has no " + job.offer.location + "/" + entry.package;
    } else if (!fetched.Ok()) {
      detail = "package download failed: " + fetched.Message();
    } else if (std::string got = digest.HexDigest(); got != entry.sha256) {
      detail = "package checksum mismatch: " + entry.package + " has SHA-256 " + got +
               ", the signed manifest says " + entry.sha256;
    } else if ((kept = UpdateFiles::Replace(fs::u8path(partial), fs::u8path(job.filePath)))) {
      detail = "package download failed: cannot keep " + job.filePath + ": " + kept.message();
    }
  }
  if (detail.empty()) {
    ORBI_LOG(1) << job.offer.label << ": " << entry.package << " (" << entry.version
                << ") downloaded and verified";
    // Finish comes last on both paths: once the job is no longer running, a new DownLoad may
    // replace it and remove its directory.
    Finish(job, true, "downloaded and verified " + entry.package + " (" + entry.version + ")");
    return;
  }
  std::error_code ignored;
  fs::remove_all(fs::u8path(job.dir), ignored);
  ORBI_LOG(3) << job.offer.label << ": " << detail;
  Finish(job, false, detail);
}

void LibOrbiUpdate3Impl::Install(Job& job) {
  std::string installPath;
  {
    Tessel::MutexLock lock(mutex_);
    // Copied under the mutex because Setup writes it there; the other job fields used here are
    // fixed.
    installPath = job.installPath;
  }
  const UpdateFeed::Entry& entry = job.offer.entry;
  // The digest goes along so that the package is checked through the same open file it is
  // installed from. Passing stopping_ lets the destructor cut an installation short before its
  // files are moved in.
  const Sys::Status installed = InstallPackage(job.filePath, entry.sha256, installPath, stopping_);
  if (installed.Ok()) {
    std::string detail =
        "installed " + entry.package + " (" + entry.version + ") into " + installPath;
    ORBI_LOG(1) << job.offer.label << ": " << detail;
    Finish(job, true, detail);
  } else {
    std::string detail = "setup into " + installPath + " failed: " + installed.Message();
    ORBI_LOG(3) << job.offer.label << ": " << detail;
    Finish(job, false, detail);
  }
}

}  // namespace OrbiUpdate3
