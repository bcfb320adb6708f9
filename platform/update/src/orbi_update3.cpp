/*
 * Forwards the public update calls to the implementation object that each instance owns, and
 * passes finished log lines to the host's callback. That callback is one for the whole process, so
 * setting it affects all instances. The registry getters need no instance state and turn an absent
 * value into an empty string.
 */
#include "tessel/platform/orbi_update3.h"

#include <atomic>

#include "lib_orbi_update3_impl.h"
#include "library_log.h"
#include "registry_values.h"

namespace OrbiUpdate3 {
namespace {

std::atomic<LogCallback> g_log{nullptr};

}  // namespace

void SetLibOrbiUpdate3LogCallback(LogCallback callback) { g_log = callback; }

LogLine::~LogLine() {
  // Loaded once, so that a change to null by another thread cannot come between the test and the
  // call.
  if (LogCallback log = g_log.load()) {
    // A string_view need not end in a null character, which the callback's C string needs.
    std::string function(function_);
    log(file_, line_, function.c_str(), severity_, text_.str().c_str());
  }
}

LibOrbiUpdate3::LibOrbiUpdate3() : impl_(std::make_unique<LibOrbiUpdate3Impl>()) {}

LibOrbiUpdate3::~LibOrbiUpdate3() = default;

std::string LibOrbiUpdate3::GetAppKey(const std::string& registryKey) {
  return ReadRegistryValue(registryKey, "AppKey").value_or("");
}

std::string LibOrbiUpdate3::GetAppVersion(const std::string& registryKey) {
  return ReadRegistryValue(registryKey, "Version").value_or("");
}

std::string LibOrbiUpdate3::GetInstallPath(const std::string& registryKey) {
  return ReadRegistryValue(registryKey, "InstallPath").value_or("");
}

bool LibOrbiUpdate3::Query(const QueryReq& request, QueryRes& response, ErrorRes& error) {
  return impl_->Query(request, response, error);
}

bool LibOrbiUpdate3::DownLoad(const DownloadReq& request, DownloadRes& response, ErrorRes& error) {
  return impl_->DownLoad(request, response, error);
}

bool LibOrbiUpdate3::Progress(const ProgressReq& request, ProgressRes& response, ErrorRes& error) {
  return impl_->Progress(request, response, error);
}

bool LibOrbiUpdate3::Setup(const SetupReq& request, SetupRes& response, ErrorRes& error) {
  return impl_->Setup(request, response, error);
}

}  // namespace OrbiUpdate3
