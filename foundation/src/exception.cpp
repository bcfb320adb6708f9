/*
 * Implements the framework's exception base class and the fixed names of the classes derived from
 * it. An exception carries a message, a code and the place it was thrown; Name supplies the
 * class's own text, which what returns and DisplayText combines with the rest.
 * CurrentExceptionText turns whatever is being handled into one line for reporting.
 */
#include "tessel/foundation/exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Tessel {

FrameworkException::FrameworkException(const char* file, int line, int32_t code)
    : code_(code), file_(file ? file : ""), line_(line) {}

FrameworkException::FrameworkException(const char* file, int line, const std::string& message,
                                       int32_t code)
    : message_(message), code_(code), file_(file ? file : ""), line_(line) {}

// Joins both texts, so "Not a number" with argument "abc" becomes "Not a number: abc". An empty
// argument adds no colon.
FrameworkException::FrameworkException(const char* file, int line, const std::string& message,
                                       const std::string& argument, int32_t code)
    : message_(argument.empty() ? message : message + ": " + argument),
      code_(code),
      file_(file ? file : ""),
      line_(line) {}

FrameworkException::~FrameworkException() = default;

// Gives the fixed name, not the message; use DisplayText where the details matter.
const char* FrameworkException::what() const noexcept { return Name(); }

const char* FrameworkException::Name() const noexcept { return "FrameworkException"; }

std::string FrameworkException::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  // Falls back to the mangled name if demangling fails.
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

void FrameworkException::Rethrow() const { throw FrameworkException(*this); }

// An example is "a.cpp:12:Not found: key code:5". An empty message and a zero code are left out.
std::string FrameworkException::DisplayText() const {
  std::string text = file_ + ":" + std::to_string(line_) + ":" + Name();
  if (!message_.empty()) text += ": " + message_;
  if (code_ != 0) text += " code:" + std::to_string(code_);
  return text;
}

// Call it only while an exception is being handled: a bare throw without one ends the program
// through std::terminate. The framework handler comes first because what would give just the name.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const FrameworkException& e) {
    return e.DisplayText();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Defines only the body; the class must declare Name itself. NAME should be a string literal,
// since the returned pointer has to stay valid.
#define TESSEL_DEFINE_EXCEPTION(CLASS, NAME) \
  const char* CLASS::Name() const noexcept { return NAME; }

// These texts are visible to callers through what and DisplayText, so changing one changes
// reported output.
TESSEL_DEFINE_EXCEPTION(NotFoundException, "Not found")
TESSEL_DEFINE_EXCEPTION(SyntaxException, "Syntax error")
TESSEL_DEFINE_EXCEPTION(CircularReferenceException, "Circular reference")
TESSEL_DEFINE_EXCEPTION(SystemException, "System exception")
TESSEL_DEFINE_EXCEPTION(NotImplementedException, "Not implemented")
TESSEL_DEFINE_EXCEPTION(OpenFileException, "Can't open file")
TESSEL_DEFINE_EXCEPTION(InvalidArgumentException, "Invalid argument exception")
TESSEL_DEFINE_EXCEPTION(OptionException, "Option exception")
TESSEL_DEFINE_EXCEPTION(UnknownOptionException, "Unknown option specified")
TESSEL_DEFINE_EXCEPTION(MissingArgumentException, "Missing option argument")
TESSEL_DEFINE_EXCEPTION(UnexpectedArgumentException, "Unexpected option argument")
TESSEL_DEFINE_EXCEPTION(DuplicateOptionException, "Option must not be given more than once")
TESSEL_DEFINE_EXCEPTION(AmbiguousOptionException, "Ambiguous option specified")
TESSEL_DEFINE_EXCEPTION(MissingOptionException, "Required option not specified")
TESSEL_DEFINE_EXCEPTION(EmptyOptionException, "Empty option specified")

}  // namespace Tessel
