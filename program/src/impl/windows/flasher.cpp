// The Windows half of Flasher: starting a process suspended through
// CreateProcessW, and waiting for it. Only what differs from the POSIX half
// lives here.
#include "flasher.h"

#include <windows.h>
// After windows.h.
#include <utility>
#include <vector>

#include "tessel/foundation/log.h"
#include "tessel/sys/trust.h"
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

namespace {

// A job that ends the processes in it when its last handle closes, or
// lets them be once Release has been called.
class HoldingJob {
 public:
  HoldingJob() : job_(CreateJobObjectW(nullptr, nullptr)) {
    if (job_ && !SetKillOnClose(true)) job_.Reset();
  }
  // False when the process could not be put into it: it then does not die
  // with this one.
  bool Hold(HANDLE process) { return job_ && AssignProcessToJobObject(job_.Get(), process); }
  std::error_code Release() {
    if (job_ && !SetKillOnClose(false)) return Tessel::Sys::LastWin32Error();
    return {};
  }

 private:
  bool SetKillOnClose(bool kill) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
    return SetInformationJobObject(job_.Get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != FALSE;
  }

  Tessel::Sys::UniqueHandle job_;
};

// The null device as the flasher's standard handles, and the only handles
// it inherits: left to itself it could be handed ours, and a launcher
// reading our output would then wait for the flasher too.
class NullStandardHandles {
 public:
  NullStandardHandles() = default;
  ~NullStandardHandles() {
    if (attributes_) DeleteProcThreadAttributeList(attributes_);
  }
  NullStandardHandles(const NullStandardHandles&) = delete;
  NullStandardHandles& operator=(const NullStandardHandles&) = delete;

  std::error_code Open() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::pair<Tessel::Sys::UniqueHandle*, DWORD> opens[] = {{&in_, GENERIC_READ},
                                                                  {&out_, GENERIC_WRITE}};
    for (const auto& [handle, access] : opens) {
      handle->Reset(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr));
      if (!*handle) return Tessel::Sys::LastWin32Error();
    }
    handles_[0] = in_.Get();
    handles_[1] = out_.Get();
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return Tessel::Sys::LastWin32Error();
    attributes_ = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                   sizeof handles_, nullptr, nullptr)) {
      return Tessel::Sys::LastWin32Error();
    }
    startup_.StartupInfo.cb = sizeof startup_;
    startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup_.StartupInfo.hStdInput = in_.Get();
    startup_.StartupInfo.hStdOutput = out_.Get();
    startup_.StartupInfo.hStdError = out_.Get();
    startup_.lpAttributeList = list;
    return {};
  }
  STARTUPINFOW* Startup() { return &startup_.StartupInfo; }

 private:
  Tessel::Sys::UniqueHandle in_;
  Tessel::Sys::UniqueHandle out_;
  HANDLE handles_[2] = {};
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes_ = nullptr;
  STARTUPINFOEXW startup_{};
};

}  // namespace

Tessel::Sys::Status Flasher::Start(const std::string& dir, const std::string& file,
                                   const std::function<void(int32_t processId)>& beforeItRuns) {
  impl_->file = file;
  // CreateProcessW may write into its command line.
  std::wstring name;
  std::wstring directory;
  if (std::error_code error = Tessel::Sys::ToWide(file, name)) return error;
  if (std::error_code error = Tessel::Sys::ToWide(dir, directory)) return error;
  std::vector<wchar_t> commandLine(name.begin(), name.end());
  commandLine.push_back(L'\0');
  PROCESS_INFORMATION started{};
  // The installation's own flasher by its full path: without it the system
  // would also search the current directory and PATH, and a missing flasher
  // could be replaced by any program of that name found there.
  const std::wstring path = directory + L"\\" + name;
  // A flasher that is not there is left for CreateProcessW to report.
  // Whoever else may change the flasher or its directory would decide what
  // runs with a privileged copy's rights.
  if (Tessel::Sys::IsPrivileged()) {
    const Tessel::Sys::Status status = Tessel::Sys::CheckTrusted(dir + "\\" + file, dir + "\\..");
    if (!status.Ok() && status.Code() != std::errc::no_such_file_or_directory) return status;
  }
  // A console of its own without a window (a new console's window could be
  // taken over, and shown, by a default terminal), and no handle of ours:
  // sharing ours, the flasher would be ended by the Ctrl-C, Ctrl-Break or
  // close meant for the program, in the middle of writing the firmware. Out
  // of the job this process was started in where that job allows it, so
  // that an agent ending its job does not cut the write short. Suspended
  // until what it must hold is handed over, and until then in a job that
  // ends it should this process end first: it never runs without it, nor
  // lingers suspended.
  NullStandardHandles handles;
  if (std::error_code error = handles.Open()) return error;
  HoldingJob job;
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  bool created = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, directory.c_str(),
                                handles.Startup(), &started);
  // A job that allows no breakaway refuses the flag.
  if (!created && GetLastError() == ERROR_ACCESS_DENIED) {
    created = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                             nullptr, directory.c_str(), handles.Startup(), &started);
  }
  if (!created) return Tessel::Sys::LastWin32Error();
  impl_->process.Reset(started.hProcess);
  impl_->thread.Reset(started.hThread);
  impl_->id = started.dwProcessId;
  job.Hold(impl_->process.Get());
  if (beforeItRuns) beforeItRuns(static_cast<int32_t>(impl_->id));
  std::error_code error = job.Release();
  if (!error && ResumeThread(impl_->thread.Get()) == static_cast<DWORD>(-1)) {
    error = Tessel::Sys::LastWin32Error();
  }
  if (error) {
    TerminateProcess(impl_->process.Get(), 1);
    return error;
  }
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
