/*
 * Runs an application and turns an exception that leaves it into an exit status and one line of
 * text, chosen by the phase reached and the exception's type.
 */
#include "tessel/application/entry_point.h"

#include <iostream>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/process.h"

namespace Tessel {

int RunApplication(Application& app, int argc, char** argv) {
  try {
    app.Run(argc, argv);
    return 0;
  } catch (...) {
    return ReportFailure(&app, std::current_exception());
  }
}

// `app` may be null, which counts as the Constructed phase; `error` must hold an exception, as
// std::rethrow_exception requires.
int ReportFailure(const Application* app, std::exception_ptr error) {
  Application::Phase phase = app ? app->CurrentPhase() : Application::Phase::Constructed;
  int status = kExitSoftware;
  std::string kind = "error";
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const FrameworkException& e) {
    // The type tests matter beyond the two early phases: a SyntaxException thrown while a
    // subsystem initialises still gives kExitConfig. An exception that is no FrameworkException
    // keeps kExitSoftware in any phase.
    if (phase == Application::Phase::Options || dynamic_cast<const OptionException*>(&e)) {
      status = kExitUsage;
      kind = "command-line error";
    } else if (phase == Application::Phase::Configuration ||
               dynamic_cast<const SyntaxException*>(&e) ||
               dynamic_cast<const CircularReferenceException*>(&e)) {
      status = kExitConfig;
      kind = "configuration error";
    }
    text = CurrentExceptionText();
  } catch (...) {
    text = CurrentExceptionText();
  }
  TESSEL_LOG(3) << "Application ended by " << kind << ": " << text;
  const std::string line = Process::Current()->Name() + ": " + kind + ": " + text;
  std::cerr << line << std::endl;
  ReportToSystemLog(line);
  return status;
}

}  // namespace Tessel
