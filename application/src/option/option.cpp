/*
 * Parses command-line arguments one at a time against a set of declared options. OptionProcessor
 * strips the prefix, OptionSet finds the option that matches, and the Option itself splits off and
 * checks its argument. State carries over from call to call: the options seen so far, whether "--"
 * has ended the parsing, and an option whose argument is still to come. CheckRequired therefore
 * belongs after the last argument.
 */
#include "tessel/application/option.h"

#include <strings.h>

#include "tessel/foundation/exception.h"

namespace Tessel {
namespace {

// Ends the name at the first ':' or '=', so "file=a:b" gives 4; without a separator the whole text
// is the name.
size_t NameLength(const std::string& text) {
  size_t pos = text.find_first_of(":=");
  return pos == std::string::npos ? text.size() : pos;
}

// The text may abbreviate the name but not exceed it: "ver" fits "Version", "versions" does not.
bool PrefixEqualsIgnoringCase(const std::string& text, size_t length, const std::string& name) {
  return length <= name.size() && strncasecmp(text.c_str(), name.c_str(), length) == 0;
}

}  // namespace

Option::Option(std::string fullName, std::string shortName, std::string description)
    : shortName_(std::move(shortName)),
      fullName_(std::move(fullName)),
      description_(std::move(description)) {}

Option& Option::Required(bool required) {
  required_ = required;
  return *this;
}

Option& Option::Repeatable(bool repeatable) {
  repeatable_ = repeatable;
  return *this;
}

Option& Option::Argument(bool required) {
  takesArgument_ = true;
  argumentRequired_ = required;
  return *this;
}

Option& Option::SetCallback(Callback callback) {
  callback_ = std::move(callback);
  return *this;
}

// The short name need only start the text, because its argument follows without a separator:
// "oa.txt" matches "o". Unlike full names, short names are case-sensitive.
bool Option::MatchesShort(const std::string& text) const {
  return !text.empty() && !shortName_.empty() &&
         text.compare(0, shortName_.size(), shortName_) == 0;
}

bool Option::MatchesPartial(const std::string& text) const {
  return !text.empty() && PrefixEqualsIgnoringCase(text, NameLength(text), fullName_);
}

bool Option::MatchesFull(const std::string& text) const {
  size_t length = NameLength(text);
  return !text.empty() && length == fullName_.size() &&
         PrefixEqualsIgnoringCase(text, length, fullName_);
}

void Option::Process(const std::string& text, std::string& value) const {
  size_t pos = text.find_first_of(":=");
  size_t length = pos == std::string::npos ? text.size() : pos;
  if (PrefixEqualsIgnoringCase(text, length, fullName_)) {
    if (!takesArgument_) {
      if (pos != std::string::npos) TESSEL_THROW(UnexpectedArgumentException, text);
      value.clear();
    } else if (argumentRequired_ && pos == std::string::npos) {
      TESSEL_THROW(MissingArgumentException, fullName_ + " requires arg");
    } else {
      // Only the first separator splits, so "define=a=b" gives "a=b". An optional argument left
      // out gives an empty value.
      value = pos == std::string::npos ? std::string() : text.substr(pos + 1);
    }
  } else if (!shortName_.empty() && text.compare(0, shortName_.size(), shortName_) == 0) {
    if (!takesArgument_) {
      if (text.size() > shortName_.size()) TESSEL_THROW(UnexpectedArgumentException, text);
      value.clear();
    } else if (argumentRequired_ && text.size() == shortName_.size()) {
      TESSEL_THROW(MissingArgumentException, shortName_ + " requires arg");
    } else {
      value = text.substr(shortName_.size());
    }
  } else {
    TESSEL_THROW(UnknownOptionException, text);
  }
}

// An exact full name is returned as soon as it is met, while a second inexact match is ambiguous.
// With "help" and "helper" declared in either order, "help" finds its own option and "hel" throws.
const Option& OptionSet::GetOption(const std::string& name, bool matchShort) const {
  const Option* found = nullptr;
  for (const Option& option : options_) {
    if (matchShort ? !option.MatchesShort(name) : !option.MatchesPartial(name)) continue;
    if (!matchShort && option.MatchesFull(name)) return option;
    if (found) TESSEL_THROW(AmbiguousOptionException, name);
    found = &option;
  }
  if (!found) TESSEL_THROW(UnknownOptionException, name);
  return *found;
}

OptionProcessor::OptionProcessor(const OptionSet& options) : options_(options) {}

// The result tells whether the argument belonged to the options. True with an empty name means
// that there is nothing to act on yet: either "--" was read or the option still waits for its
// argument.
bool OptionProcessor::Process(const std::string& argument, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  if (ignoreRest_) return false;
  // A waiting option takes the next argument whatever it looks like, even "--" or "-x".
  if (!deferredOption_.empty()) return ProcessCommon(argument, false, name, value);
  if (!unixStyle_) {
    if (argument.compare(0, 1, "/") != 0) return false;
    return ProcessCommon(argument.substr(1), false, name, value);
  }
  if (argument == "--") {
    ignoreRest_ = true;
    return true;
  }
  if (argument.compare(0, 2, "--") == 0)
    return ProcessCommon(argument.substr(2), false, name, value);
  // A lone "-" is not an option and is left to the caller as an ordinary argument.
  if (argument.size() > 1 && argument[0] == '-')
    return ProcessCommon(argument.substr(1), true, name, value);
  return false;
}

bool OptionProcessor::ProcessCommon(const std::string& text, bool isShort, std::string& name,
                                    std::string& value) {
  // Second half of a deferred option: "--output" followed by "a.txt" is put together as
  // "output=a.txt" and processed like the one-piece form. The duplicate check was made in the
  // first half.
  if (!deferredOption_.empty()) {
    const Option& option = options_.GetOption(deferredOption_, false);
    std::string optionText = deferredOption_ + "=" + text;
    deferredOption_.clear();
    option.Process(optionText, value);
    name = option.FullName();
    return true;
  }
  if (text.empty()) TESSEL_THROW(EmptyOptionException, "");
  const Option& option = options_.GetOption(text, isShort);
  // Options are recorded by full name, so an abbreviation, the full form and the short form count
  // as the same option.
  if (specifiedOptions_.count(option.FullName()) && !option.IsRepeatable())
    TESSEL_THROW(DuplicateOptionException, option.FullName());
  specifiedOptions_.insert(option.FullName());
  // A short option has its argument attached when the text is longer than its name, a full one
  // when there is a separator. "--output=" thus counts as given, with an empty value, and is not
  // deferred.
  bool valueHere = isShort ? text.size() != option.ShortName().size()
                           : text.find_first_of(":=") != std::string::npos;
  if (option.ArgumentRequired() && !valueHere) {
    deferredOption_ = option.FullName();
    return true;
  }
  option.Process(text, value);
  name = option.FullName();
  return true;
}

void OptionProcessor::CheckRequired() const {
  for (const Option& option : options_) {
    if (option.IsRequired() && !specifiedOptions_.count(option.FullName()))
      TESSEL_THROW(MissingOptionException, option.FullName());
  }
  // The arguments ran out while an option was waiting. Processing its bare name, which has no
  // separator, throws MissingArgumentException.
  if (!deferredOption_.empty()) {
    std::string value;
    options_.GetOption(deferredOption_, false).Process(deferredOption_, value);
  }
}

}  // namespace Tessel
