#include "tessel/foundation/system/registry_key.h"

#include <sqlite3.h>

#include <cstring>

#include "system/impl/win_registry_impl.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/string/string_util.h"

namespace Tessel {

RegistryKey::RegistryKey(RegistryRoot root, const std::string& path, bool readOnly,
                         bool currentUser, bool persistent)
    : impl_(std::make_unique<WinRegistryImpl>(root, path, readOnly, currentUser, persistent)) {}

RegistryKey::~RegistryKey() = default;

std::string RegistryKey::Name() const { return impl_->KeyName(); }

std::string RegistryKey::StoreFile() const { return impl_->StoreFile(); }

std::string RegistryErrorText(int code) { return sqlite3_errstr(code); }

bool RegistryKey::Exists(const std::string& valueName) { return impl_->Exists(valueName); }

uint32_t RegistryKey::GetInt(const std::string& valueName) {
  std::optional<RegistryValue> value = impl_->Get(valueName);
  if (!value || (value->type != kRegDword && value->type != kRegDwordBigEndian) ||
      value->data.size() > sizeof(uint32_t))
    TESSEL_THROW(NotFoundException, impl_->ValueName(valueName), impl_->LastError());
  uint32_t result = 0;
  std::memcpy(&result, value->data.data(), value->data.size());
  return result;
}

std::string RegistryKey::GetString(const std::string& valueName) {
  std::optional<RegistryValue> value = impl_->Get(valueName);
  if (!value || (value->type != kRegSz && value->type != kRegExpandSz && value->type != kRegLink))
    TESSEL_THROW(NotFoundException, impl_->ValueName(valueName), impl_->LastError());
  std::u16string wide;
  for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
    auto lo = static_cast<unsigned char>(value->data[i]);
    auto hi = static_cast<unsigned char>(value->data[i + 1]);
    wide += static_cast<char16_t>(lo | (hi << 8));
  }
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  return WideToUtf8(wide);
}

void RegistryKey::SetInt(const std::string& valueName, uint32_t value) {
  std::string bytes(sizeof(value), '\0');
  std::memcpy(bytes.data(), &value, sizeof(value));
  impl_->Set(valueName, {kRegDword, bytes});
}

void RegistryKey::SetString(const std::string& valueName, const std::string& value) {
  std::u16string wide = Utf8ToWide(value);
  if (wide.empty() && !value.empty())  // not UTF-8: refuse rather than store a blank
    TESSEL_THROW(SystemException, "Failed to set registry value: " + impl_->ValueName(valueName));
  wide += u'\0';
  std::string bytes;
  for (char16_t unit : wide) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  impl_->Set(valueName, {kRegSz, bytes});
}

void RegistryKey::SubKeys(std::vector<std::string>& keys) { impl_->SubKeys(keys); }

void RegistryKey::ValueNames(std::vector<std::string>& names) { impl_->ValueNames(names); }

uint32_t RegistryKey::GetType(const std::string& valueName) {
  std::optional<RegistryValue> value = impl_->Get(valueName);
  if (!value) TESSEL_THROW(NotFoundException, impl_->ValueName(valueName), impl_->LastError());
  return value->type;
}

std::string RegistryKey::GetBinary(const std::string& valueName) {
  std::optional<RegistryValue> value = impl_->Get(valueName);
  if (!value) TESSEL_THROW(NotFoundException, impl_->ValueName(valueName), impl_->LastError());
  return value->data;
}

void RegistryKey::DeleteValue(const std::string& valueName) { impl_->DeleteValue(valueName); }

void RegistryKey::DeleteKey() { impl_->DeleteKey(); }

}  // namespace Tessel
