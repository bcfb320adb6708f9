#include "tessel/foundation/config/configuration.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/string/string_util.h"

namespace Tessel {
namespace {

// The top-level text is expanded at depth 0, so nine nested references
// resolve and a tenth fails.
constexpr int kMaxExpansionDepth = 10;

// What references may add to one read, across all levels: every byte copied
// from a referenced value, and every reference inside one, counts. This
// bounds the expanded value (and the work) where references fan out, which
// the depth limit alone does not: ten references to ten references to ...
// make 10^9. The text read itself is not counted, however long.
constexpr size_t kMaxExpansionBytes = size_t{1} << 20;

void Charge(size_t& budget, int depth, size_t bytes) {
  if (depth == 0) return;
  if (bytes > budget) {
    TESSEL_THROW(CircularReferenceException, "Expanded property value too large");
  }
  budget -= bytes;
}

// Formatted stream extraction, so leading white space is skipped and text
// after the number is ignored. The number is read wide and range-checked,
// because extraction into an unsigned type would silently wrap "-1".
template <typename T>
T ToNumber(const std::string& text) {
  std::istringstream in(text);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) in >> std::hex;
  long long number = 0;
  if (!(in >> number) || number < std::numeric_limits<T>::min() ||
      number > std::numeric_limits<T>::max()) {
    TESSEL_THROW(SyntaxException, "Not a number", text);
  }
  return static_cast<T>(number);
}

// Empty when the text is not a boolean. A digit string beyond the int range
// throws std::out_of_range.
std::optional<bool> ToBoolIfValid(const std::string& text) {
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::stoi(text) != 0;
  }
  std::string lower = text;
  ToLower(lower);
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

bool ToBool(const std::string& text) {
  std::optional<bool> result = ToBoolIfValid(text);
  if (!result) TESSEL_THROW(SyntaxException, "Cannot convert to boolean", text);
  return *result;
}

}  // namespace

Configuration::Configuration() = default;
Configuration::~Configuration() = default;

bool Configuration::GetExpanded(const std::string& key, std::string& value) const {
  if (!GetRaw(key, value)) return false;
  size_t budget = kMaxExpansionBytes;
  value = Expand(std::move(value), 0, budget);
  return true;
}

std::string Configuration::Expand(std::string text, int depth, size_t& budget) const {
  if (depth + 1 > kMaxExpansionDepth) {
    TESSEL_THROW(CircularReferenceException, "Too many property references encountered");
  }
  size_t start = text.find("${");
  if (start == std::string::npos) {
    Charge(budget, depth, text.size());
    return text;
  }

  const int level = depth + 1;
  Charge(budget, depth, start);
  std::string result(text, 0, start);
  std::string name;
  std::string value;
  while (start != std::string::npos) {
    const size_t nameBegin = start + 2;
    const size_t close = text.find('}', nameBegin);
    name.assign(text, nameBegin,
                close == std::string::npos ? std::string::npos : close - nameBegin);
    Charge(budget, depth, name.size() + 3);
    if (GetRaw(name, value)) {
      result += Expand(std::move(value), level, budget);
    } else {
      result.append("${").append(name).append("}");
    }
    if (close == std::string::npos) break;
    const size_t rest = close + 1;
    start = text.find("${", rest);
    const size_t literal = (start == std::string::npos ? text.size() : start) - rest;
    Charge(budget, depth, literal);
    result.append(text, rest, literal);
  }
  return result;
}

std::string Configuration::GetString(const std::string& key) const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  std::string value;
  if (!GetExpanded(key, value)) TESSEL_THROW(NotFoundException, key);
  return value;
}

std::string Configuration::GetString(const std::string& key,
                                     const std::string& defaultValue) const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  std::string value;
  return GetExpanded(key, value) ? value : defaultValue;
}

int32_t Configuration::GetInt(const std::string& key) const {
  return ToNumber<int32_t>(GetString(key));
}

int32_t Configuration::GetInt(const std::string& key, int32_t defaultValue) const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  std::string value;
  return GetExpanded(key, value) ? ToNumber<int32_t>(value) : defaultValue;
}

uint32_t Configuration::GetUInt(const std::string& key) const {
  return ToNumber<uint32_t>(GetString(key));
}

uint32_t Configuration::GetUInt(const std::string& key, uint32_t defaultValue) const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  std::string value;
  return GetExpanded(key, value) ? ToNumber<uint32_t>(value) : defaultValue;
}

bool Configuration::GetBool(const std::string& key) const { return ToBool(GetString(key)); }

bool Configuration::GetBool(const std::string& key, bool defaultValue) const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  std::string value;
  if (!GetExpanded(key, value)) return defaultValue;
  return ToBoolIfValid(value).value_or(defaultValue);
}

void Configuration::SetString(const std::string& key, const std::string& value) {
  WriterLock<ReadMostlyMutex> lock(mutex_);
  SetRaw(key, value);
}

void Configuration::SetInt(const std::string& key, int32_t value) {
  WriterLock<ReadMostlyMutex> lock(mutex_);
  SetRaw(key, std::to_string(value));
}

bool Configuration::Has(const std::string& key) const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  std::string value;
  return GetRaw(key, value);
}

void Configuration::Keys(std::vector<std::string>& names) const { Keys(std::string(), names); }

void Configuration::Keys(const std::string& key, std::vector<std::string>& names) const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  names.clear();
  Enumerate(key, names);
}

void Configuration::Remove(const std::string& key) {
  WriterLock<ReadMostlyMutex> lock(mutex_);
  RemoveRaw(key);
}

}  // namespace Tessel
