// The POSIX half's registry roots: where each keeps its store file.
#include "system/impl/posix/registry_hive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "system/impl/posix/console_user.h"
#include "system/impl/posix/user_account.h"

namespace fs = std::filesystem;

namespace Tessel {
namespace {

constexpr const char* kRootVariable = "TESSEL_REGISTRY_ROOT";

// The user store inside a user's configuration directory.
std::string UserStoreIn(const std::string& configDir) {
  return configDir + "/tessel/registry/user.db";
}

std::string UserStoreFile() {
  if (const char* root = getenv(kRootVariable)) return std::string(root) + "/user.db";
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg) return UserStoreIn(xdg);
  std::string home;
  if (const char* variable = getenv("HOME"); variable && *variable) {
    home = variable;
  } else if (std::optional<Impl::UserAccount> user = Impl::EffectiveUser()) {
    home = user->home;
  }
  return home.empty() ? std::string() : UserStoreIn(home + "/.config");
}

std::string MachineStoreFile() {
  if (const char* root = getenv(kRootVariable)) return std::string(root) + "/machine.db";
  return "/var/lib/tessel/registry/machine.db";
}

}  // namespace

RegistryHive RegistryHive::ForRoot(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::LocalMachine: return {"HKEY_LOCAL_MACHINE", MachineStoreFile(), true, {}};
    case RegistryRoot::CurrentUser: return {"HKEY_CURRENT_USER", UserStoreFile(), false, {}};
    case RegistryRoot::ClassesRoot: return {"HKEY_CLASSES_ROOT", "", false, {}};
    case RegistryRoot::Users: return {"HKEY_USERS", "", false, {}};
    case RegistryRoot::PerformanceData: return {"HKEY_PERFORMANCE_DATA", "", false, {}};
    case RegistryRoot::CurrentConfig: return {"HKEY_CURRENT_CONFIG", "", false, {}};
  }
  return {"(UNKNOWN)", "", false, {}};
}

std::optional<RegistryHive> RegistryHive::ForConsoleUser() {
  std::optional<uid_t> uid = Impl::ConsoleUserId();
  if (!uid || !Impl::ActAsUser(*uid)) return std::nullopt;
  Impl::ActAsSelf();
  RegistryHive hive{"(UNKNOWN)", "", false, {}};
  if (*uid == geteuid()) {
    hive.file = UserStoreFile();
  } else {
    std::optional<Impl::UserAccount> user = Impl::LookUpUser(*uid);
    if (!user || user->home.empty()) return std::nullopt;
    hive.file = UserStoreIn(user->home + "/.config");
    hive.owner = *uid;
  }
  return hive;
}

bool PrepareStoreDirectory(const RegistryHive& hive) {
  std::error_code ec;
  fs::path dir = fs::path(hive.file).parent_path();
  if (fs::exists(dir, ec)) return true;
  fs::create_directories(dir, ec);
  if (ec) return false;
  chmod(dir.c_str(), hive.shared ? 0755 : 0700);
  return !hive.owner || chown(dir.c_str(), *hive.owner, static_cast<gid_t>(-1)) == 0;
}

// Works on the path, never on a descriptor of our own: closing any descriptor
// of the database file would drop the locks SQLite holds on it.
bool RestrictStoreFile(const RegistryHive& hive) {
  if (!hive.shared && chmod(hive.file.c_str(), 0600) != 0) return false;
  if (hive.owner && chown(hive.file.c_str(), *hive.owner, static_cast<gid_t>(-1)) != 0) {
    return false;
  }
  // The live data sits in the WAL. SQLite gave it and its index the mode and
  // owner the database had when they were made, which may be before the
  // lines above.
  struct stat database {};
  if (stat(hive.file.c_str(), &database) != 0) return false;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string file = hive.file + suffix;
    struct stat side {};
    if (stat(file.c_str(), &side) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    // Only what differs: a user who may merely read the store changes nothing.
    if ((side.st_mode & 0777) != (database.st_mode & 0777) &&
        chmod(file.c_str(), database.st_mode & 0777) != 0) {
      return false;
    }
    if ((side.st_uid != database.st_uid || side.st_gid != database.st_gid) &&
        chown(file.c_str(), database.st_uid, database.st_gid) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace Tessel
