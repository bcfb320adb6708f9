// The update library: it asks a signed feed whether a newer version of an
// application or of one of its resources is offered, downloads the package
// on its own thread and keeps it only once its SHA-256 matches the signed
// manifest, and installs verified packages. It never runs anything it
// downloaded.
//
// Per update name it reads HKEY_LOCAL_MACHINE\SOFTWARE\corvid\<name>, through
// the registry reader its host hands it:
// "AppKey", "Version", "InstallPath" (the static getters), "UpdateFeed" (a
// local directory or an http(s) base URL; the build's default when absent)
// and "UpdateKey" (the feed's Ed25519 public key in base64; the build's
// default when absent, and with no key nothing is fetched at all).
//
// Threading: one instance may be called from any number of threads;
// downloads and setups run on the library's own thread, which the instance
// ends when it goes.
// Errors: every call takes a request, fills a response or the error record
// (a code and a message) and returns whether it succeeded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace OrbiUpdate3 {

using LogCallback = void (*)(const char* file, int line, const char* function, int severity,
                             const char* message);

// Where the library's own log lines go (severity 1 information, 2 warning,
// 3 error); none until this is called.
void SetLibOrbiUpdate3LogCallback(LogCallback callback);

// Reads the string value `value` of HKEY_LOCAL_MACHINE\<key> into `data`;
// false when the key or value is absent or cannot be read (the reader says
// why in its own log). Called from any thread.
using RegistryReader = bool (*)(const std::string& key, const std::string& value,
                                std::string& data);

// Where the library's settings come from; until this is called every value
// counts as absent.
void SetLibOrbiUpdate3RegistryReader(RegistryReader reader);

// What is being updated: an application, or one of its resources when
// resourceTag is not empty.
struct UpdateTarget {
  std::string appKey;
  std::string name;
  std::string currentVersion;
  std::string resourceTag;
};

struct QueryReq : UpdateTarget {};

struct QueryRes {
  std::string currentVersion;
  std::string newVersion;
  bool isDelta = false;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  std::string desc;
  std::string package;  // the package's file name
  int32_t reserved3 = 0;
  std::string mac;
  std::string sha256;
};

// excludeFreeze is carried for callers that set it; it changes nothing here.
struct DownloadReq : UpdateTarget {
  bool excludeFreeze = false;
};

struct DownloadRes : QueryRes {
  std::string downloadPath;  // where the verified package will be
};

struct ProgressReq : UpdateTarget {};

enum Stage : int32_t { kStageDownload = 1, kStageSetup = 2 };
enum Status : int32_t { kStatusRunning = 0, kStatusSuccess = 1, kStatusFail = 2 };

struct ProgressRes {
  int32_t stage = 0;
  int32_t status = 0;
  int64_t bytes = 0;  // downloaded so far
  int32_t reserved = 0;
  std::string filePath;
  std::string detail;  // what happened, in words
};

struct SetupReq : UpdateTarget {
  bool excludeFreeze = false;
  std::string installPath;
};

struct SetupRes : QueryRes {
  std::string installPath;
  std::string reserved4;
};

enum ErrorCode : int32_t {
  kNoUpdate = 1,        // nothing newer is offered
  kBadRequest = 2,      // a field of the request is unusable
  kNoFeed = 3,          // no feed is configured, or it is neither a directory nor a URL
  kNoTrustedKey = 4,    // no usable "UpdateKey"
  kFeedUnreadable = 5,  // the manifest or its signature cannot be fetched or parsed
  kBadSignature = 6,    // the signature is missing or does not verify
  kBusy = 7,            // a download or setup for the target is running
  kNoJob = 8,           // nothing was downloaded or installed for the target
  kNotVerified = 9,     // no verified package to install
  kChecksumMismatch = 10,
  kLocalFailure = 11,  // the library's cache cannot be used
};

struct ErrorRes {
  int32_t code = 0;
  std::string message;
  std::string mac;
};

class LibOrbiUpdate3Impl;

class LibOrbiUpdate3 {
 public:
  LibOrbiUpdate3();
  // Stops a download or setup in flight and removes the library's cache.
  virtual ~LibOrbiUpdate3();
  LibOrbiUpdate3(const LibOrbiUpdate3&) = delete;
  LibOrbiUpdate3& operator=(const LibOrbiUpdate3&) = delete;

  // Values of the registry key HKEY_LOCAL_MACHINE\<registryKey>; empty when
  // absent.
  static std::string GetAppKey(const std::string& registryKey);
  static std::string GetAppVersion(const std::string& registryKey);
  static std::string GetInstallPath(const std::string& registryKey);

  // True when the feed offers a version greater than the current one.
  virtual bool Query(const QueryReq& request, QueryRes& response, ErrorRes& error);
  // True when the download of the offered package has begun; it runs on the
  // library's thread and shows in Progress as stage 1.
  virtual bool DownLoad(const DownloadReq& request, DownloadRes& response, ErrorRes& error);
  // True when a job exists for the target. A failed download is reported
  // twice (a caller asks whether it runs, then how it went) and then
  // forgotten, so that the next attempt starts afresh.
  virtual bool Progress(const ProgressReq& request, ProgressRes& response, ErrorRes& error);
  // True when installing the verified package has been accepted; it shows
  // in Progress as stage 2. An existing directory receives the package's
  // entries (nothing at all when one would land outside it); any other path
  // receives a copy of the package file.
  virtual bool Setup(const SetupReq& request, SetupRes& response, ErrorRes& error);

 private:
  std::unique_ptr<LibOrbiUpdate3Impl> impl_;
};

}  // namespace OrbiUpdate3
