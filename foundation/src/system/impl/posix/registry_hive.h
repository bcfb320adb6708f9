// Where each registry root keeps its store file, and the permissions that
// keep other users from changing (or, for a user's store, reading) it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tessel/foundation/system/registry_key.h"

namespace Tessel {

struct RegistryHive {
  std::string name;            // "HKEY_LOCAL_MACHINE", or "(UNKNOWN)" for a user's own hive
  std::string file;            // empty: the root has no store
  bool shared = false;         // other users may read it: 0644, not 0600
  std::optional<uid_t> owner;  // chown new files to this user

  // The machine store is /var/lib/tessel/registry/machine.db and the user
  // store $XDG_CONFIG_HOME/tessel/registry/user.db (~/.config by default);
  // TESSEL_REGISTRY_ROOT puts both into that folder.
  static RegistryHive ForRoot(RegistryRoot root);
  // The hive of the active console session's user, when there is one and
  // this process may act as that user.
  static std::optional<RegistryHive> ForConsoleUser();
};

// Creates the store's directory chain when missing, with the hive's modes.
bool PrepareStoreDirectory(const RegistryHive& hive);
// Gives a store file the hive's mode and owner, and its -wal and -shm files
// the database's.
bool RestrictStoreFile(const RegistryHive& hive);

}  // namespace Tessel
