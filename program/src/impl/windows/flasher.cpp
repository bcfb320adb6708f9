// The Windows half of Flasher: starting and waiting for a process through
// CreateProcessW. Only what differs from the POSIX half lives here.
#include "flasher.h"

#include <windows.h>

#include <vector>

#include "tessel/foundation/log.h"
#include "tessel/sys/win32.h"  // ToWide, LastWin32Error, UniqueHandle

class FlasherImpl {
 public:
  std::string file;
  Tessel::Sys::UniqueHandle process;
  Tessel::Sys::UniqueHandle thread;
  DWORD id = 0;
};

Flasher::Flasher() : impl_(std::make_unique<FlasherImpl>()) {}

Flasher::~Flasher() = default;

std::error_code Flasher::Start(const std::string& dir, const std::string& file) {
  impl_->file = file;
  // CreateProcessW may write into its command line.
  std::wstring name;
  std::wstring directory;
  if (std::error_code error = Tessel::Sys::ToWide(file, name)) return error;
  if (std::error_code error = Tessel::Sys::ToWide(dir, directory)) return error;
  std::vector<wchar_t> commandLine(name.begin(), name.end());
  commandLine.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started{};
  SetCurrentDirectoryW(directory.c_str());
  // The installation's own flasher by its full path: without it the system
  // would also search the current directory and PATH, and a missing flasher
  // could be replaced by any program of that name found there.
  const std::wstring path = directory + L"\\" + name;
  // A (hidden) console of its own, and no handle of ours: sharing ours, the
  // flasher would be ended by the Ctrl-C, Ctrl-Break or close meant for the
  // program, in the middle of writing the firmware.
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                      nullptr, nullptr, &startup, &started)) {
    return Tessel::Sys::LastWin32Error();
  }
  impl_->process.Reset(started.hProcess);
  impl_->thread.Reset(started.hThread);
  impl_->id = started.dwProcessId;
  return {};
}

int32_t Flasher::ProcessId() const { return static_cast<int32_t>(impl_->id); }

uint32_t Flasher::Wait() {
  DWORD code = 0;
  if (WaitForSingleObject(impl_->process.Get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(impl_->process.Get(), &code)) {
    TESSEL_LOG(3) << "cannot read the exit status of " << impl_->file << " : "
                  << Tessel::Sys::LastWin32Error().message();
    return kNoStatus;
  }
  return code;
}

std::string TerminationRequestName(int request) {
  const char* names[] = {"CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT"};
  return "console event " + std::to_string(request) + " (" +
         (request >= 0 && request < 3 ? names[request] : "?") + ")";
}
