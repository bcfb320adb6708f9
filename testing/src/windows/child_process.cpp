// Child processes on Windows: CreateProcessW with a command line quoted the
// way the C runtime splits it, stdout and stderr through pipes.
#include "tessel/testing/child_process.h"

#include <windows.h>
// Not before <windows.h>, which it needs.
#include <psapi.h>

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <thread>

#include "wide.h"

namespace Tessel::Testing {
namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    // Backslashes are special only in front of a quote, so each run is counted first and written
    // once it is known what follows.
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      // Doubled for the backslashes themselves, plus one to escape the quote: one backslash and a
      // quote become three backslashes and a quote.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += argument[i];
  }
  line += L'"';
}

// The current environment with `changes` applied, as CreateProcessW takes it.
std::wstring Environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::wstring, std::wstring> variables;  // names compared ignoring case below
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a row of zero-terminated strings that ends with an empty one.
  for (const wchar_t* entry = block; entry && *entry; entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    // Searching from 1 splits "=C:=C:\x" into the name "=C:" and the value "C:\x".
    const size_t equals = text.find(L'=', 1);  // "=C:=C:\..." entries start with "="
    if (equals == std::wstring::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  if (block) FreeEnvironmentStringsW(block);
  auto same = [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
  };
  for (const auto& [name, value] : changes) {
    const std::wstring wide = Wide(name);
    for (auto it = variables.begin(); it != variables.end();) {
      // Windows ignores case in variable names, so a change to "PATH" must remove an inherited
      // "Path", or the child would get both.
      it = same(it->first, wide) ? variables.erase(it) : std::next(it);
    }
    if (value) variables[wide] = Wide(*value);
  }
  std::wstring result;
  for (const auto& [name, value] : variables) result += name + L"=" + value + L'\0';
  // Each entry has its own zero and this extra one ends the block: A=1, zero, B=2, zero, zero.
  result += L'\0';
  return result;
}

// Runs on a thread of its own, which alone uses `sink` until it is joined. It ends when ReadFile
// fails because the last write end is closed.
void Drain(HANDLE pipe, std::string& sink) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

}  // namespace

// Starts the child with its output on two pipes, lets two threads collect it while this one waits
// for the process, then reads exit code and peak memory. If a pipe, the start or the job
// assignment fails, the default result comes back.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env,
                     const std::string& workingDir, std::function<void(pid_t)> whileRunning,
                     std::chrono::seconds limit, const ChildStart& start) {
  ChildResult result;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) return result;
  if (!CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return result;
  }
  // The pipes are made inheritable for the child's sake, but the read ends are for this process
  // only.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring commandLine;
  AppendQuoted(commandLine, Wide(program));
  for (const auto& argument : args) AppendQuoted(commandLine, Wide(argument));
  std::wstring environment = Environment(env);
  const std::wstring directory = Wide(workingDir);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (start.ownProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  // In the job before its first instruction.
  if (start.job) flags |= CREATE_SUSPENDED;
  // With no application name given, the program is taken from the quoted start of the command
  // line. CreateProcessW may write to that buffer, so it cannot be const.
  BOOL started =
      CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                     directory.empty() ? nullptr : directory.c_str(), &startup, &process);
  // The child has its own copies by now. While these stay open, the reader threads would never see
  // the end of the output.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  // The suspended child joins the job first and only then runs. If either step fails it is
  // terminated, as it would otherwise stay suspended for good.
  if (started && start.job &&
      (!AssignProcessToJobObject(reinterpret_cast<HANDLE>(start.job), process.hProcess) ||
       ResumeThread(process.hThread) == static_cast<DWORD>(-1))) {
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    started = FALSE;
  }
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    return result;
  }
  CloseHandle(process.hThread);
  // One thread for each pipe, so that a child filling one of them does not block while the other
  // is being read.
  std::thread outReader(Drain, outRead, std::ref(result.out));
  std::thread errReader(Drain, errRead, std::ref(result.err));
  std::thread helper;
  if (whileRunning) helper = std::thread(whileRunning, static_cast<pid_t>(process.dwProcessId));

  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(milliseconds)) == WAIT_TIMEOUT) {
    result.timedOut = true;
    TerminateProcess(process.hProcess, 1);
    // TerminateProcess does not wait for the end, so wait for it here before asking for the
    // figures below.
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  // Whatever the child started may still hold the pipes: read what is there.
  outReader.join();
  errReader.join();
  CloseHandle(outRead);
  CloseHandle(errRead);
  DWORD code = 0;
  // After a timeout the code would be the 1 passed to TerminateProcess, not the child's own, so
  // the default stays.
  if (!result.timedOut && GetExitCodeProcess(process.hProcess, &code))
    result.exitCode = static_cast<int>(code);
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory))
    result.maxRssKb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  CloseHandle(process.hProcess);
  if (helper.joinable()) helper.join();
  return result;
}

bool KillProcess(pid_t pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  // The killed process reports exit code 1.
  const bool killed = TerminateProcess(process, 1) != FALSE;
  CloseHandle(process);
  return killed;
}

namespace {

// Where kernelbase's console control routine lies in `process`: its offset
// from the module's base here, added to the module's base there.
LPTHREAD_START_ROUTINE ControlRoutineIn(HANDLE process) {
  HMODULE local = GetModuleHandleW(L"kernelbase.dll");
  if (!local) return nullptr;
  const auto routine = reinterpret_cast<uintptr_t>(GetProcAddress(local, "CtrlRoutine"));
  if (!routine) return nullptr;
  HMODULE modules[512];
  DWORD bytes = 0;
  if (!EnumProcessModulesEx(process, modules, sizeof modules, &bytes, LIST_MODULES_ALL))
    return nullptr;
  // `bytes` is the size needed for all modules, which may be more than the array holds: 600
  // modules of 8 bytes give 4800, and the count is capped at 512.
  const DWORD count = std::min<DWORD>(bytes / sizeof(HMODULE), std::size(modules));
  for (DWORD i = 0; i < count; ++i) {
    wchar_t name[MAX_PATH];
    if (!GetModuleBaseNameW(process, modules[i], name, MAX_PATH)) continue;
    if (_wcsicmp(name, L"kernelbase.dll") != 0) continue;
    // With the module at 0x1000 and the routine at 0x1250 here, a module at 0x5000 there gives
    // 0x5250. This holds only if both processes have loaded the same kernelbase image.
    const uintptr_t there =
        reinterpret_cast<uintptr_t>(modules[i]) + (routine - reinterpret_cast<uintptr_t>(local));
    return reinterpret_cast<LPTHREAD_START_ROUTINE>(there);
  }
  return nullptr;
}

}  // namespace

// Starts a thread in the target process at its console control routine, with the event as the
// argument, so the request reaches this one process and not everything on its console.
bool RequestTermination(pid_t pid, Termination how) {
  const DWORD event = how == Termination::kInterrupt ? CTRL_C_EVENT
                      : how == Termination::kBreak   ? CTRL_BREAK_EVENT
                                                     : CTRL_CLOSE_EVENT;
  // Creating the remote thread and listing the target's modules both need rights from this set; if
  // they are not granted, the result is false.
  HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                   PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                               FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  bool delivered = false;
  if (LPTHREAD_START_ROUTINE routine = ControlRoutineIn(process)) {
    HANDLE thread =
        CreateRemoteThread(process, nullptr, 0, routine,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(event)), 0, nullptr);
    if (thread) {
      // True as soon as the thread exists; whether the process handles the event or ends is left
      // to the caller to observe.
      delivered = true;
      CloseHandle(thread);
    }
  }
  CloseHandle(process);
  return delivered;
}

}  // namespace Tessel::Testing
