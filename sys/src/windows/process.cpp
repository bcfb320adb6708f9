// The Windows half of the process facts: ids and thread names from kernel32.
#include "tessel/sys/process.h"

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "tessel/sys/win32.h"

namespace Tessel::Sys {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

// SetThreadDescription is looked up at run time: systems before Windows 10
// 1607 lack it.
void NameThisThread(std::string_view name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  std::wstring wide;
  if (describe && !ToWide(name, wide)) describe(GetCurrentThread(), wide.c_str());
}

namespace {

// What the C runtime makes of a wide argument: the ANSI code page, with its
// stand-in for what that cannot spell.
std::string AsRuntimeDoes(const wchar_t* wide) {
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string ansi(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi.data(), bytes, nullptr, nullptr);
  ansi.pop_back();  // the terminator
  return ansi;
}

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return arguments;
  const LocalMemory owned(wide);
  // Only the arguments main was given are the command line's: the same
  // count, each what the runtime made of its wide form.
  if (count != argc) return arguments;
  for (int i = 0; i < count; ++i) {
    if (arguments[static_cast<size_t>(i)] != AsRuntimeDoes(wide[i])) return arguments;
  }
  for (int i = 0; i < count; ++i) arguments[static_cast<size_t>(i)] = ToUtf8(wide[i]);
  return arguments;
}

}  // namespace Tessel::Sys
