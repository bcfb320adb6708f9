// The values an installer or operator writes under
// HKEY_LOCAL_MACHINE\SOFTWARE\corvid\<update name>.
//
// Threading: any thread; the reader is set before the library is used.
// Errors: a value that cannot be read counts as absent.
#pragma once

#include <optional>
#include <string>

namespace OrbiUpdate3 {

// "SOFTWARE\corvid\<name>"
std::string RegistryKeyOf(const std::string& name);
// A string value of HKEY_LOCAL_MACHINE\<key>, through the host's reader;
// nullopt when the key or value is absent or cannot be read, or no reader is
// set.
std::optional<std::string> ReadRegistryValue(const std::string& key, const std::string& value);

}  // namespace OrbiUpdate3
