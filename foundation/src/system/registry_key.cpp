/*
 * Checks key and value names against fixed limits, hands the work to WinRegistryImpl, and converts
 * between its raw bytes and integers or UTF-8 text. The path is judged once, in the constructor,
 * but a refusal is only stored there; CheckNames throws it when an operation starts, before the
 * registry is touched. The getters share one course: fetch the raw value, throw NotFoundException
 * if it is missing or, for integers and strings, of an unsuitable type, then decode it.
 */
#include "tessel/foundation/system/registry_key.h"

#include <cstring>
#include <optional>

#include "system/impl/win_registry_impl.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/string/string_util.h"

namespace Tessel {
namespace {

// Windows' own limits: what could not exist there is refused here too, and
// no path is long enough to hold the store's write lock for long.
constexpr size_t kMaxKeyLevels = 512;
constexpr size_t kMaxKeyNameCharacters = 255;
constexpr size_t kMaxValueNameCharacters = 16383;

// As Windows counts them: UTF-16 units (bytes of text that is no UTF-8).
size_t Characters(const std::string& text) {
  // An empty result for text that is not empty means it was not UTF-8, so its bytes are counted. A
  // two-byte letter such as é counts as 1, a four-byte emoji as 2.
  const std::u16string wide = Utf8ToWide(text);
  return wide.empty() ? text.size() : wide.size();
}

// The start of a long name, for a message of one short line.
std::string Start(const std::string& name) {
  constexpr size_t kShown = 40;
  if (name.size() <= kShown) return name;
  // `end` is the first byte left out. While it is a UTF-8 continuation byte the cut moves back, so
  // no character is split: with a two-byte character at 39 and 40, the cut goes to 39.
  size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end) + "...";
}

std::string Refusal(const char* what, const std::string& name, size_t characters, size_t most) {
  return std::string(what) + " \"" + Start(name) + "\" has " + std::to_string(characters) +
         " characters; at most " + std::to_string(most) + " are allowed";
}

// Why the key's path is refused; none when it is not.
std::optional<std::string> KeyRefusal(const std::string& path) {
  const std::vector<std::string> levels = Split(path, "\\");
  // 512 levels pass and 513 are refused; the limit on a name's length applies to each level by
  // itself, not to the whole path.
  if (levels.size() > kMaxKeyLevels) {
    return "registry key path has " + std::to_string(levels.size()) + " levels; at most " +
           std::to_string(kMaxKeyLevels) + " are allowed";
  }
  for (const std::string& level : levels) {
    if (size_t n = Characters(level); n > kMaxKeyNameCharacters)
      return Refusal("registry key name", level, n, kMaxKeyNameCharacters);
  }
  return std::nullopt;
}

}  // namespace

// A separator is added only once something has been written, so a leading backslash disappears:
// `\A\B` becomes `A\B`.
std::string NormalizeKeyPath(const std::string& path) {
  std::string normal;
  for (const std::string& segment : Split(path, "\\")) {
    if (!normal.empty()) normal += '\\';
    normal += segment;
  }
  return normal;
}

RegistryKey::RegistryKey(RegistryRoot root, const std::string& path, bool readOnly,
                         bool currentUser, bool persistent)
    : impl_(std::make_unique<WinRegistryImpl>(root, path, readOnly, currentUser, persistent)),
      refusal_(KeyRefusal(path)) {}

// A null `valueName` means that the operation concerns the key alone. The path's refusal comes
// before the value name's.
void RegistryKey::CheckNames(const std::string* valueName) const {
  if (refusal_) TESSEL_THROW(InvalidArgumentException, *refusal_);
  if (valueName) {
    if (size_t n = Characters(*valueName); n > kMaxValueNameCharacters) {
      TESSEL_THROW(InvalidArgumentException,
                   Refusal("registry value name", *valueName, n, kMaxValueNameCharacters));
    }
  }
}

RegistryKey::~RegistryKey() = default;

std::string RegistryKey::Name() const { return impl_->KeyName(); }

std::string RegistryKey::StoreFile() const { return impl_->StoreFile(); }

bool RegistryKey::Exists(const std::string& valueName) {
  try {
    CheckNames(&valueName);
  } catch (const InvalidArgumentException&) {
    return false;  // no such key or value can exist
  }
  return impl_->Exists(valueName);
}

uint32_t RegistryKey::GetInt(const std::string& valueName) {
  CheckNames(&valueName);
  std::optional<RegistryValue> value = impl_->Get(valueName);
  // The size is checked before the copy below, which would otherwise write past the four bytes of
  // `result`.
  if (!value || (value->type != kRegDword && value->type != kRegDwordBigEndian) ||
      value->data.size() > sizeof(uint32_t))
    TESSEL_THROW(NotFoundException, impl_->ValueName(valueName), impl_->LastError());
  // Starts at zero because the data may be shorter than four bytes, and the copy then leaves the
  // rest untouched.
  uint32_t result = 0;
  std::memcpy(&result, value->data.data(), value->data.size());
  return result;
}

std::string RegistryKey::GetString(const std::string& valueName) {
  CheckNames(&valueName);
  std::optional<RegistryValue> value = impl_->Get(valueName);
  if (!value || (value->type != kRegSz && value->type != kRegExpandSz && value->type != kRegLink))
    TESSEL_THROW(NotFoundException, impl_->ValueName(valueName), impl_->LastError());
  std::u16string wide;
  // Joins the bytes in pairs, low byte first, whatever the processor's own order: 0x41 0x00
  // becomes `A`. An odd byte at the end is ignored, so 5 bytes give 2 units.
  for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
    auto lo = static_cast<unsigned char>(value->data[i]);
    auto hi = static_cast<unsigned char>(value->data[i + 1]);
    wide += static_cast<char16_t>(lo | (hi << 8));
  }
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  // Stored text may end with no terminator, one or several; all those at the end have been
  // dropped, while a zero inside the text stays.
  return WideToUtf8(wide);
}

void RegistryKey::SetInt(const std::string& valueName, uint32_t value) {
  CheckNames(&valueName);
  std::string bytes(sizeof(value), '\0');
  std::memcpy(bytes.data(), &value, sizeof(value));
  impl_->Set(valueName, {kRegDword, bytes});
}

void RegistryKey::SetString(const std::string& valueName, const std::string& value) {
  CheckNames(&valueName);
  std::u16string wide = Utf8ToWide(value);
  if (wide.empty() && !value.empty())  // not UTF-8: refuse rather than store a blank
    TESSEL_THROW(SystemException, "Failed to set registry value: " + impl_->ValueName(valueName));
  // The terminator is part of the stored data: `Hi` becomes the six bytes 48 00 69 00 00 00, and
  // an empty string becomes two zero bytes.
  wide += u'\0';
  std::string bytes;
  for (char16_t unit : wide) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  impl_->Set(valueName, {kRegSz, bytes});
}

void RegistryKey::SubKeys(std::vector<std::string>& keys) {
  CheckNames();
  impl_->SubKeys(keys);
}

void RegistryKey::ValueNames(std::vector<std::string>& names) {
  CheckNames();
  impl_->ValueNames(names);
}

uint32_t RegistryKey::GetType(const std::string& valueName) {
  CheckNames(&valueName);
  std::optional<RegistryValue> value = impl_->Get(valueName);
  if (!value) TESSEL_THROW(NotFoundException, impl_->ValueName(valueName), impl_->LastError());
  return value->type;
}

// Accepts any type and returns the bytes undecoded, so a string written by SetString comes back as
// UTF-16 with its terminator.
std::string RegistryKey::GetBinary(const std::string& valueName) {
  CheckNames(&valueName);
  std::optional<RegistryValue> value = impl_->Get(valueName);
  if (!value) TESSEL_THROW(NotFoundException, impl_->ValueName(valueName), impl_->LastError());
  return value->data;
}

void RegistryKey::DeleteValue(const std::string& valueName) {
  CheckNames(&valueName);
  impl_->DeleteValue(valueName);
}

void RegistryKey::DeleteKey() {
  CheckNames();
  impl_->DeleteKey();
}

}  // namespace Tessel
