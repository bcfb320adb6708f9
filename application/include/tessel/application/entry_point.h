// What a program's main does with its application:
//
//   int main(int argc, char** argv) { return Tessel::ApplicationMain<MyApp>(argc, argv); }
//
// The status is 0 when Run returns, whatever Run returned. An exception that
// leaves the application is logged, printed as one line on stderr (when the
// process was given one) and, on Windows, written to the Event Log, and ends
// the process with 64 (bad command line), 78 (bad configuration) or 70.
// Before the application exists, the process is made safe to go on (see
// PrepareProcess).
//
// Threading: main's thread, once per process.
#pragma once

#include <exception>
#include <string>

#include "tessel/application/application.h"

namespace Tessel {

inline constexpr int kExitUsage = 64;
inline constexpr int kExitSoftware = 70;
inline constexpr int kExitConfig = 78;

// What the process needs before any other code of ours runs. On Windows:
// every DLL loaded from now on comes from the system directory, never from
// the program's own or the current directory, where someone else might have
// put one (the imports the loader resolved before main are the installation
// directory's to protect). Elsewhere nothing.
void PrepareProcess();

// The Event Log's message for what the framework writes there: the table a
// windowless program carries (tessel_executable's WINDOWLESS) holds this one
// message, whose text is the line itself.
inline constexpr unsigned long kEventLogMessage = 1;
// Writes `line` to the system's log, which a program without a console
// window has where its own log does not exist yet: on Windows an error in
// the Event Log's Application log, its source the program's file name
// without ".exe" (which an installer registers); elsewhere nothing, as
// stderr is there. Failures are ignored: there is nowhere left to say them.
void ReportToSystemLog(const std::string& line);

int RunApplication(Application& app, int argc, char** argv);
// The status for an exception that left the application (or its constructor,
// when app is null).
int ReportFailure(const Application* app, std::exception_ptr error);

template <typename App>
int ApplicationMain(int argc, char** argv) {
  PrepareProcess();
  try {
    App app;
    return RunApplication(app, argc, argv);
  } catch (...) {
    return ReportFailure(nullptr, std::current_exception());
  }
}

}  // namespace Tessel
