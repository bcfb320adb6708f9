// The Windows half of the flasher simulator's platform: it has nothing to
// record and no other way to end. Only what differs from the POSIX half
// lives here.
#include "flasher_platform.h"

#include <windows.h>

#include <vector>

#include "tessel/sys/win32.h"

namespace FlasherSim {

std::string SelfPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    if (length < buffer.size())
      return Tessel::Sys::ToUtf8(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

Platform::Platform() = default;

void Platform::Record(const Settings&, const std::string&) {}

void Platform::Finish(const Settings&) {}

}  // namespace FlasherSim
