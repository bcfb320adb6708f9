/*
 * Pins down the texts, names and rethrowing of the framework's exceptions, and the text made from
 * whatever exception is being handled. what() gives just the display name of the class, while
 * DisplayText() joins file, line, that name, the message and the code. The tests compare whole
 * strings, so a changed word or separator shows up here.
 */
#include "tessel/foundation/exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace Tessel {
namespace {

TEST(FrameworkException, DisplayTextCarriesFileLineNameMessageAndCode) {
  NotFoundException plain("config.cpp", 120, "port");
  EXPECT_EQ(plain.DisplayText(), "config.cpp:120:Not found: port");
  EXPECT_STREQ(plain.what(), "Not found");

  NotFoundException coded("config.cpp", 120, "port", 5);
  EXPECT_EQ(coded.DisplayText(), "config.cpp:120:Not found: port code:5");

  // Without a message the separator after the name goes too.
  SystemException bare("a.cpp", 1);
  EXPECT_EQ(bare.DisplayText(), "a.cpp:1:System exception");
  EXPECT_EQ(bare.Message(), "");
}

TEST(FrameworkException, ArgumentIsAppendedOnlyWhenPresent) {
  EXPECT_EQ(SyntaxException("f", 1, "Not a number", "").Message(), "Not a number");
  EXPECT_EQ(SyntaxException("f", 1, "Not a number", "x").Message(), "Not a number: x");
  EXPECT_EQ(SyntaxException("f", 1, "Not a number", "x", 3).Code(), 3);
}

TEST(FrameworkException, EveryClassHasItsDisplayName) {
  std::vector<std::pair<std::unique_ptr<FrameworkException>, std::string>> all;
  // emplace_back turns the raw pointer into a unique_ptr, so the vector owns the exceptions.
  auto add = [&](FrameworkException* e, const char* name) { all.emplace_back(e, name); };
  add(new FrameworkException("f", 1), "FrameworkException");
  add(new NotFoundException("f", 1), "Not found");
  add(new SyntaxException("f", 1), "Syntax error");
  add(new CircularReferenceException("f", 1), "Circular reference");
  add(new SystemException("f", 1), "System exception");
  add(new NotImplementedException("f", 1), "Not implemented");
  add(new OpenFileException("f", 1), "Can't open file");
  add(new InvalidArgumentException("f", 1), "Invalid argument exception");
  add(new OptionException("f", 1), "Option exception");
  add(new UnknownOptionException("f", 1), "Unknown option specified");
  add(new MissingArgumentException("f", 1), "Missing option argument");
  add(new UnexpectedArgumentException("f", 1), "Unexpected option argument");
  add(new DuplicateOptionException("f", 1), "Option must not be given more than once");
  add(new AmbiguousOptionException("f", 1), "Ambiguous option specified");
  add(new MissingOptionException("f", 1), "Required option not specified");
  add(new EmptyOptionException("f", 1), "Empty option specified");
  for (const auto& [e, name] : all) {
    EXPECT_EQ(e->Name(), name);
    // name is a std::string, so this compares the characters what() points to, not addresses.
    EXPECT_EQ(e->what(), name);
  }
  // The indexes follow the order of the add calls: 1 is NotFoundException and 15 is
  // EmptyOptionException, so a new entry belongs at the end.
  EXPECT_EQ(all[1].first->ClassName(), "Tessel::NotFoundException");
  EXPECT_NE(dynamic_cast<OptionException*>(all[15].first.get()), nullptr);
}

TEST(FrameworkException, RethrowThrowsAPlainBaseCopy) {
  NotFoundException original("where.cpp", 9, "key", 4);
  bool caughtDerived = false;
  try {
    try {
      // Rethrow throws a FrameworkException, so the inner handler does not match and the outer one
      // gets it. File, line, message and code survive; the name falls back to that of the base.
      original.Rethrow();
    } catch (const NotFoundException&) {
      caughtDerived = true;
    }
  } catch (const FrameworkException& e) {
    EXPECT_STREQ(e.what(), "FrameworkException");
    EXPECT_EQ(e.DisplayText(), "where.cpp:9:FrameworkException: key code:4");
  }
  EXPECT_FALSE(caughtDerived);
}

TEST(FrameworkException, ThrowMacroRecordsThisFileAndLine) {
  // The expected line is counted back from the check: the throw stands three lines above __LINE__,
  // so nothing may be inserted between them.
  try {
    TESSEL_THROW(OpenFileException, "/x/y");
  } catch (const FrameworkException& e) {
    EXPECT_EQ(e.File(), "foundation/test/exception_test.cpp");
    EXPECT_EQ(e.Line(), __LINE__ - 3);
    EXPECT_EQ(e.Message(), "/x/y");
  }
}

}  // namespace
}  // namespace Tessel

namespace Tessel {
namespace {

TEST(CurrentExceptionText, DescribesWhateverIsBeingHandled) {
  auto describe = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // This has to be called inside the handler, while the exception is still the current one.
      return CurrentExceptionText();
    }
    return std::string();
  };
  EXPECT_EQ(describe([] { throw NotFoundException("a.cpp", 3, "key"); }), "a.cpp:3:Not found: key");
  EXPECT_EQ(describe([] { throw std::runtime_error("plain"); }), "plain");
  // An int is no std::exception and has no text to offer, so a fixed one stands in.
  EXPECT_EQ(describe([] { throw 42; }), "unknown exception");
}

}  // namespace
}  // namespace Tessel
