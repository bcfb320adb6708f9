#include "registry_values.h"

#include "library_log.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/system/registry_key.h"

namespace OrbiUpdate3 {

std::string RegistryKeyOf(const std::string& name) { return "SOFTWARE\\corvid\\" + name; }

std::optional<std::string> ReadRegistryValue(const std::string& key, const std::string& value) {
  try {
    Tessel::RegistryKey registry(Tessel::HKEY_LOCAL_MACHINE, key, true);
    if (!registry.Exists(value)) return std::nullopt;
    return registry.GetString(value);
  } catch (const Tessel::NotFoundException&) {
    return std::nullopt;  // no such key, or not a string
  } catch (const Tessel::FrameworkException& e) {
    ORBI_LOG(2) << "cannot read " << value << " of HKEY_LOCAL_MACHINE\\" << key << ": "
                << e.Message();
    return std::nullopt;
  }
}

}  // namespace OrbiUpdate3
