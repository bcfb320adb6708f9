// The process-wide log sink: one statement per LogMessage, written as one
// whole line to stderr until InitLogger and to a rotating file afterwards.
//
//   google::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, 1).stream() << "started";
//
// Threading: every function may be called from any thread, InitLogger and
// ReleaseLogger while other threads log; each line is written and flushed
// whole.
// Errors: InitLogger returns -1 and logging stays on stderr; a failing write
// is reported on stderr.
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
  // `function` is already the qualified name.
  LogMessage(const char* file, int line, std::string_view function, int severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream();

 private:
  const char* file_;
  int line_;
  std::string_view function_;
  int severity_;
  std::ostream* stream_;
};

}  // namespace google

// Starts file logging: the current file is `<directory>/<name>.log`, both
// texts UTF-8 (on POSIX, bytes as they are); when it reaches `maxSize` KiB
// it is renamed `<name>.1.log` and so on, keeping `count` rotated files.
// Returns 0 on success; on failure (the directory cannot be created or the
// file opened) logging stays on stderr and -1 is returned.
int InitLogger(const std::string& name, const std::string& directory, const unsigned& maxSize,
               const unsigned& count);

// Flushes and closes the log file; later statements go to stderr again.
void ReleaseLogger();

// The sink handed to libraries that log through a plain C callback.
extern "C" void MlogHappened(const char* file, int line, const char* function, int severity,
                             const char* message);

namespace tessel_log_sink {

// The qualified function name inside a compiler signature:
// "void Tessel::A::B(int) const" gives "Tessel::A::B". The name is the part
// before the parameter list and after the return type, which the last blank
// outside template brackets separates from it.
constexpr std::string_view QualifiedFunctionName(std::string_view signature) {
  int depth = 0;
  size_t start = 0;
  size_t end = signature.size();
  for (size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      if (i >= 8 && signature.substr(i - 8, 8) == "operator") {
        if (signature.substr(i, 2) == "()") ++i;  // "operator()" keeps its parentheses
        continue;
      }
      end = i;
      break;
    }
  }
  return signature.substr(start < end ? start : end, end - (start < end ? start : end));
}

// Where the qualified name lies in a signature, packed as offset << 32 | size
// so that it can be a compile-time constant.
constexpr unsigned long long QualifiedNameRange(std::string_view signature) {
  std::string_view name = QualifiedFunctionName(signature);
  return static_cast<unsigned long long>(name.data() - signature.data()) << 32 | name.size();
}

inline std::string_view Slice(const char* signature, unsigned long long range) {
  return std::string_view(signature + (range >> 32), range & 0xFFFFFFFFu);
}

}  // namespace tessel_log_sink
