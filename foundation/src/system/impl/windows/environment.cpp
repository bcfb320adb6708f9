// The environment on Windows, where variable names match ignoring case.
#include "system/impl/environment.h"

#include <vector>

#include "tessel/sys/win32.h"

namespace Tessel::Impl {

std::optional<std::string> FindEnv(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  std::wstring wide;
  if (Sys::ToWide(name, wide)) return std::nullopt;
  // The size first; the variable may change in between, so ask until it fits.
  std::vector<wchar_t> buffer(256);
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return Sys::ToUtf8({buffer.data(), length});
    buffer.resize(length + 1);
  }
}

}  // namespace Tessel::Impl
