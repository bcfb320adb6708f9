// Crashes on purpose, with the crash reporter installed, for its tests:
//   crash_sdk_crasher DIRECTORY ATTACHMENT|- main|thread|abort|hang|heaplocked|dbghelp
// ("dbghelp" does not crash: it prints the file of the dbghelp.dll in use;
// "heaplocked" crashes while another thread holds the process heap's lock,
// as one in the middle of an allocation would).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tessel/platform/crash_sdk.h"

namespace {

void Fill(char16_t* field, size_t size, const std::string& ascii) {
  size_t n = ascii.size() < size - 1 ? ascii.size() : size - 1;
  for (size_t i = 0; i < n; ++i) field[i] = static_cast<char16_t>(ascii[i]);
  field[n] = u'\0';
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

const char16_t* Message() { return u"Tester crashed"; }
const char16_t* Hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

__attribute__((noinline)) void WriteThroughNull() {
  volatile int* volatile address = nullptr;
  *address = 42;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string how = argv[3];
  CrashInfo info{};
  Fill(info.appId, 64, "abc");
  Fill(info.version, 64, "1.2.3.4");
  Fill(info.deviceId, 64, "0123456789abcdef0123456789abcdef");
  if (std::strcmp(argv[2], "-") != 0) Fill(info.appendFile, 260, argv[2]);
  if (!InitSDK(Wide(argv[1]).c_str(), info, how == "hang" ? Hang : Message)) return 3;
  if (how == "dbghelp") {
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(GetModuleHandleW(L"dbghelp.dll"), path, MAX_PATH);
    std::printf("%ls\n", path);
    return 0;
  }
  if (how == "abort") std::abort();
  if (how == "heaplocked") {
    HANDLE locked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread([locked] {
      HeapLock(GetProcessHeap());
      SetEvent(locked);
      Sleep(INFINITE);
    }).detach();
    WaitForSingleObject(locked, INFINITE);
    WriteThroughNull();
  }
  if (how == "thread") {
    std::thread([] { WriteThroughNull(); }).join();
  } else {
    WriteThroughNull();
  }
  return 4;
}
