// The process-wide log sink: one statement per LogMessage, written as one
// whole line to stderr until InitLogger and to a rotating file afterwards.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace google {

class LogMessage {
 public:
  // `function` may be a qualified name ("Tessel::Application::Init") or a
  // compiler signature (__PRETTY_FUNCTION__); the line shows the qualified name.
  LogMessage(const char* file, int line, const char* function, int severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream();

 private:
  const char* file_;
  int line_;
  const char* function_;
  int severity_;
  std::ostream* stream_;
};

}  // namespace google

// Starts file logging: the current file is `<directory>/<name>.log`; when it
// reaches `maxSize` KiB it is renamed `<name>.1.log` and so on, keeping
// `count` rotated files. Returns 0 on success; on failure (the directory
// cannot be created or the file opened) logging stays on stderr and -1 is
// returned.
int InitLogger(const std::string& name, const std::string& directory, const unsigned& maxSize,
               const unsigned& count);

// Flushes and closes the log file; later statements go to stderr again.
void ReleaseLogger();

// The sink handed to libraries that log through a plain C callback.
extern "C" void MlogHappened(const char* file, int line, const char* function, int severity,
                             const char* message);

namespace tessel_log_sink {
// The qualified function name inside a compiler signature:
// "void Tessel::A::B(int) const" gives "Tessel::A::B". Exposed for tests.
std::string_view QualifiedFunctionName(std::string_view signature);
}  // namespace tessel_log_sink
