// Command-line options: declaration, lookup and processing.
//
// Windows style: /name, /name=value, /name:value. Unix style: -x, -xvalue,
// --name, --name=value, and "--" to end option processing.
//
// Threading: declared and processed on the main thread, before any other
// thread reads the options.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Tessel {

class Option {
 public:
  using Callback = std::function<void(const std::string& name, const std::string& value)>;

  Option(std::string fullName, std::string shortName, std::string description = {});

  Option& Required(bool required = true);
  Option& Repeatable(bool repeatable = true);
  // The option takes a value, which must be present when `required`.
  Option& Argument(bool required = true);
  Option& SetCallback(Callback callback);

  const std::string& ShortName() const { return shortName_; }
  const std::string& FullName() const { return fullName_; }
  const std::string& Description() const { return description_; }
  bool IsRequired() const { return required_; }
  bool IsRepeatable() const { return repeatable_; }
  bool TakesArgument() const { return takesArgument_; }
  bool ArgumentRequired() const { return argumentRequired_; }
  const Callback& GetCallback() const { return callback_; }

  // `text` starts with the short name.
  bool MatchesShort(const std::string& text) const;
  // The name part of `text` (before ':' or '=') is a prefix of the full name,
  // ignoring case.
  bool MatchesPartial(const std::string& text) const;
  // The name part of `text` is the full name, ignoring case.
  bool MatchesFull(const std::string& text) const;
  // Splits `text` into option and value, checking the value against the
  // declaration; throws the option exceptions.
  void Process(const std::string& text, std::string& value) const;

 private:
  std::string shortName_;
  std::string fullName_;
  std::string description_;
  bool required_ = false;
  bool repeatable_ = false;
  bool takesArgument_ = false;
  bool argumentRequired_ = false;
  Callback callback_;
};

class OptionSet {
 public:
  using const_iterator = std::vector<Option>::const_iterator;

  void AddOption(const Option& option) { options_.push_back(option); }
  // The option `name` refers to: by short name when `matchShort`, else by a
  // unique prefix of the full name (an exact full name always wins).
  const Option& GetOption(const std::string& name, bool matchShort) const;

  const_iterator begin() const { return options_.begin(); }
  const_iterator end() const { return options_.end(); }
  size_t size() const { return options_.size(); }

 private:
  std::vector<Option> options_;
};

class OptionProcessor {
 public:
  explicit OptionProcessor(const OptionSet& options);

  void SetUnixStyle(bool unixStyle) { unixStyle_ = unixStyle; }
  // True when option processing consumed `argument`; `name` is then the
  // option's full name, or empty while its value is still to come.
  bool Process(const std::string& argument, std::string& name, std::string& value);
  // Throws for a required option never given or a value never supplied.
  void CheckRequired() const;

 private:
  bool ProcessCommon(const std::string& text, bool isShort, std::string& name, std::string& value);

  const OptionSet& options_;
  bool unixStyle_ = true;
  std::set<std::string> specifiedOptions_;
  std::string deferredOption_;
  bool ignoreRest_ = false;
};

}  // namespace Tessel
