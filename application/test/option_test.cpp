/*
 * Tests how command-line arguments are matched against a set of options, in Windows style
 * ("/name") and Unix style ("-n", "--name"). Walk feeds the arguments one by one to a processor,
 * sorts them into handled options and leftovers, and ends with the check for anything still
 * missing. Fails runs the same walk and turns the expected exception into its message, so that the
 * error cases compare plain strings.
 */
#include "tessel/application/option.h"

#include <gtest/gtest.h>

#include "tessel/foundation/exception.h"

namespace Tessel {
namespace {

// Runs every argument through a processor; returns the handled (name=value)
// pairs and the arguments left over.
struct Outcome {
  std::vector<std::string> handled;
  std::vector<std::string> rest;
};

Outcome Walk(const OptionSet& set, const std::vector<std::string>& args, bool unixStyle) {
  OptionProcessor processor(set);
  processor.SetUnixStyle(unixStyle);
  Outcome out;
  for (const auto& arg : args) {
    std::string name, value;
    // False means a plain argument. True with an empty name means the argument was consumed but
    // completes no option yet, as with "/out", whose value is the next argument.
    if (!processor.Process(arg, name, value)) {
      out.rest.push_back(arg);
    } else if (!name.empty()) {
      out.handled.push_back(name + "=" + value);
    }
  }
  // Needed even without required options: a final "/out" still waiting for its value is only found
  // here.
  processor.CheckRequired();
  return out;
}

template <typename E>
std::string Fails(const OptionSet& set, const std::vector<std::string>& args,
                  bool unixStyle = false) {
  try {
    Walk(set, args, unixStyle);
  } catch (const E& e) {
    // The expected type is caught first; another framework exception yields its name instead, so
    // the comparison shows what was thrown.
    return e.Message();
  } catch (const FrameworkException& e) {
    return std::string("wrong exception: ") + e.Name();
  }
  return "no exception";
}

// Built for collisions: verbose and version share the prefix "ver", and their short names differ
// only in case. The argument of out is mandatory, that of level optional.
OptionSet Sample() {
  OptionSet set;
  set.AddOption(Option("verbose", "v"));
  set.AddOption(Option("version", "V"));
  set.AddOption(Option("out", "o").Argument().Repeatable());
  set.AddOption(Option("flag", "f"));
  set.AddOption(Option("level", "l").Argument(false).Repeatable());
  return set;
}

TEST(OptionProcessor, WindowsStyle) {
  OptionSet set = Sample();
  // Names match by prefix in either case, so "/VERB" is verbose. An optional argument must be
  // attached, so "/level" leaves "y" over.
  Outcome out = Walk(
      set,
      {"x", "/VERB", "-x", "/version", "/out", "file.txt", "/out:a", "/level=3", "/level", "y"},
      false);
  EXPECT_EQ(out.handled, (std::vector<std::string>{"verbose=", "version=", "out=file.txt", "out=a",
                                                   "level=3", "level="}));
  EXPECT_EQ(out.rest, (std::vector<std::string>{"x", "-x", "y"}));
}

TEST(OptionProcessor, UnixStyle) {
  OptionSet set = Sample();
  // "--" is consumed and ends option parsing, which leaves "-f" and "--out" as plain arguments; a
  // lone "-" is plain as well.
  Outcome out = Walk(set, {"-v", "-ofile", "--level=2", "-", "--", "-f", "--out"}, true);
  EXPECT_EQ(out.handled, (std::vector<std::string>{"verbose=", "out=file", "level=2"}));
  EXPECT_EQ(out.rest, (std::vector<std::string>{"-", "-f", "--out"}));
}

TEST(OptionProcessor, Errors) {
  OptionSet none;
  EXPECT_EQ(Fails<UnknownOptionException>(none, {"/x"}), "x");
  EXPECT_EQ(Fails<EmptyOptionException>(none, {"/"}), "");
  OptionSet set = Sample();
  EXPECT_EQ(Fails<AmbiguousOptionException>(set, {"/ver"}), "ver");
  EXPECT_EQ(Fails<MissingArgumentException>(set, {"/out"}), "out requires arg");
  EXPECT_EQ(Fails<UnexpectedArgumentException>(set, {"/flag=1"}), "flag=1");
  EXPECT_EQ(Fails<DuplicateOptionException>(set, {"/flag", "/FLAG"}), "flag");
  // Short options do not combine: the x is read as an argument to v, which takes none.
  EXPECT_EQ(Fails<UnexpectedArgumentException>(set, {"-vx"}, true), "vx");
  EXPECT_EQ(Fails<MissingArgumentException>(set, {"-o"}, true), "out requires arg");

  OptionSet required;
  required.AddOption(Option("config", "c").Required().Argument());
  EXPECT_EQ(Fails<MissingOptionException>(required, {"plain"}), "config");
  EXPECT_EQ(Walk(required, {"/config=a.ini"}, false).handled,
            std::vector<std::string>{"config=a.ini"});
}

TEST(OptionSet, LookupRules) {
  OptionSet set = Sample();
  EXPECT_EQ(set.GetOption("version", false).FullName(), "version");  // exact beats partial
  EXPECT_EQ(set.GetOption("VERB", false).FullName(), "verbose");
  EXPECT_EQ(set.GetOption("out:x", false).FullName(), "out");
  EXPECT_EQ(set.GetOption("V", true).FullName(), "version");  // short names are case-sensitive
  // With true, only the first letter is matched against the short names, and the rest is the
  // attached argument.
  EXPECT_EQ(set.GetOption("ofile", true).FullName(), "out");
  EXPECT_THROW(set.GetOption("zzz", true), UnknownOptionException);
}

}  // namespace
}  // namespace Tessel
