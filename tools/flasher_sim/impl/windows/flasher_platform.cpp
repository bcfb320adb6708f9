#include "flasher_platform.h"

#include <windows.h>

#include <vector>

namespace FlasherSim {

std::string SelfPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    if (length < buffer.size()) {
      const int size = WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(length),
                                           nullptr, 0, nullptr, nullptr);
      std::string path(static_cast<size_t>(size), '\0');
      WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(length), path.data(), size,
                          nullptr, nullptr);
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

Platform::Platform() = default;

void Platform::Record(const Settings&, const std::string&) {}

void Platform::Finish(const Settings&) {}

}  // namespace FlasherSim
