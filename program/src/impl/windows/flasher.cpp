#include "flasher.h"

#include <windows.h>

#include <vector>

#include "tessel/foundation/log.h"
#include "tessel/foundation/string/string_util.h"

namespace {

std::wstring Wide(const std::string& text) {
  const std::u16string wide = Tessel::Utf8ToWide(text);
  return std::wstring(wide.begin(), wide.end());
}

// What the system says about an error, on one line.
std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string wide;
  for (DWORD i = 0; text && i < length; ++i) wide += static_cast<char16_t>(text[i]);
  LocalFree(text);
  while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u'.'))
    wide.pop_back();
  return (wide.empty() ? std::string("error") : Tessel::WideToUtf8(wide)) + " (" +
         std::to_string(error) + ")";
}

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

class FlasherImpl {
 public:
  std::string file;
  Handle process;
  Handle thread;
  DWORD id = 0;
};

Flasher::Flasher() : impl_(std::make_unique<FlasherImpl>()) {}

Flasher::~Flasher() = default;

std::string Flasher::Start(const std::string& dir, const std::string& file) {
  impl_->file = file;
  // CreateProcessW may write into its command line.
  const std::wstring name = Wide(file);
  std::vector<wchar_t> commandLine(name.begin(), name.end());
  commandLine.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started{};
  const std::wstring directory = Wide(dir);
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
    return ErrorText(GetLastError());
  }
  impl_->process.reset(started.hProcess);
  impl_->thread.reset(started.hThread);
  impl_->id = started.dwProcessId;
  return std::string();
}

int32_t Flasher::ProcessId() const { return static_cast<int32_t>(impl_->id); }

uint32_t Flasher::Wait() {
  DWORD code = 0;
  if (WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(impl_->process.get(), &code)) {
    TESSEL_LOG(3) << "cannot read the exit status of " << impl_->file << " : "
                  << ErrorText(GetLastError());
    return kNoStatus;
  }
  return code;
}

std::string TerminationRequestName(int request) {
  const char* names[] = {"CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT"};
  return "console event " + std::to_string(request) + " (" +
         (request >= 0 && request < 3 ? names[request] : "?") + ")";
}
