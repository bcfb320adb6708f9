// The framework's exception family. Every throw carries its source file and
// line; use TESSEL_THROW so they are filled in.
//
// Threading: exceptions are values; copies are independent.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Tessel {

class FrameworkException : public std::exception {
 public:
  FrameworkException(const char* file, int line, int32_t code = 0);
  FrameworkException(const char* file, int line, const std::string& message, int32_t code = 0);
  // The message becomes "message: argument" when argument is not empty.
  FrameworkException(const char* file, int line, const std::string& message,
                     const std::string& argument, int32_t code = 0);
  ~FrameworkException() override;

  const char* what() const noexcept override;
  virtual const char* Name() const noexcept;
  virtual std::string ClassName() const;
  // Throws a plain FrameworkException copy of this object.
  [[noreturn]] virtual void Rethrow() const;

  // "<file>:<line>:<Name>[: <message>][ code:<code>]"
  std::string DisplayText() const;

  const std::string& Message() const { return message_; }
  int32_t Code() const { return code_; }
  const std::string& File() const { return file_; }
  int32_t Line() const { return line_; }

 private:
  std::string message_;
  int32_t code_;
  std::string file_;
  int32_t line_;
};

#define TESSEL_DECLARE_EXCEPTION(CLASS, BASE)   \
  class CLASS : public BASE {                   \
   public:                                      \
    using BASE::BASE;                           \
    const char* Name() const noexcept override; \
  };

TESSEL_DECLARE_EXCEPTION(NotFoundException, FrameworkException)
TESSEL_DECLARE_EXCEPTION(SyntaxException, FrameworkException)
TESSEL_DECLARE_EXCEPTION(CircularReferenceException, FrameworkException)
TESSEL_DECLARE_EXCEPTION(SystemException, FrameworkException)
TESSEL_DECLARE_EXCEPTION(NotImplementedException, FrameworkException)
TESSEL_DECLARE_EXCEPTION(OpenFileException, FrameworkException)
TESSEL_DECLARE_EXCEPTION(InvalidArgumentException, FrameworkException)
TESSEL_DECLARE_EXCEPTION(OptionException, FrameworkException)
TESSEL_DECLARE_EXCEPTION(UnknownOptionException, OptionException)
TESSEL_DECLARE_EXCEPTION(MissingArgumentException, OptionException)
TESSEL_DECLARE_EXCEPTION(UnexpectedArgumentException, OptionException)
TESSEL_DECLARE_EXCEPTION(DuplicateOptionException, OptionException)
TESSEL_DECLARE_EXCEPTION(AmbiguousOptionException, OptionException)
TESSEL_DECLARE_EXCEPTION(MissingOptionException, OptionException)
TESSEL_DECLARE_EXCEPTION(EmptyOptionException, OptionException)

#undef TESSEL_DECLARE_EXCEPTION

// Text for the exception being handled: DisplayText() for the framework's,
// what() for other standard ones, "unknown exception" otherwise. Call it only
// inside a catch block.
std::string CurrentExceptionText();

}  // namespace Tessel

// TESSEL_THROW(NotFoundException, key) throws with this file and line.
#define TESSEL_THROW(CLASS, ...) throw ::Tessel::CLASS(__FILE__, __LINE__, __VA_ARGS__)
