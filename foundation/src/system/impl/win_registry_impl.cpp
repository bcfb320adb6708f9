/*
 * Keeps registry keys and values on POSIX in SQLite files, one for the machine and one for each
 * user. A WinRegistryImpl turns its root into a RegistryHive when constructed, and Key() opens a
 * RegistryStore on first use that later reads and writes share. Opening for writing prepares the
 * directory, WAL mode and schema and then creates the key; opening read-only demands that the key
 * is there. Keys are rows holding their full path, and a volatile one carries the id of the boot
 * that made it, which lookups compare with the current id.
 */
#include "system/impl/win_registry_impl.h"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/system/console_user_impersonation.h"

namespace fs = std::filesystem;

namespace Tessel {
namespace {

// Both how long SQLite waits for another process's lock and how long UseWal goes on retrying by
// itself.
constexpr int kBusyTimeoutMs = 10000;

// Stale volatile keys belong to an earlier boot.
std::string CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id.empty() ? "unknown-boot" : id;
}

// The strings in entry point into buffer, so the directory is copied into the result before buffer
// goes. Empty when the user is unknown or the lookup fails.
std::string HomeOf(uid_t uid) {
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* user = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user) != 0 || !user) return {};
  return user->pw_dir ? user->pw_dir : "";
}

// TESSEL_REGISTRY_ROOT comes first, then a non-empty XDG_CONFIG_HOME, then HOME, then the password
// database. With just HOME=/home/u set, the result is /home/u/.config/tessel/registry/user.db.
// Empty when no home is found, which makes RegistryStore::Open fail.
std::string UserStoreFile() {
  if (const char* root = getenv("TESSEL_REGISTRY_ROOT")) return std::string(root) + "/user.db";
  std::string config;
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    config = xdg;
  } else {
    const char* home = getenv("HOME");
    std::string dir = home && *home ? home : HomeOf(geteuid());
    if (dir.empty()) return {};
    config = dir + "/.config";
  }
  return config + "/tessel/registry/user.db";
}

std::string MachineStoreFile() {
  if (const char* root = getenv("TESSEL_REGISTRY_ROOT")) return std::string(root) + "/machine.db";
  return "/var/lib/tessel/registry/machine.db";
}

// Creates the directory chain with modes that keep other users from changing
// (or, for a user's store, reading) what was stored.
bool PrepareDirectory(const RegistryHive& hive) {
  std::error_code ec;
  fs::path dir = fs::path(hive.file).parent_path();
  if (fs::exists(dir, ec)) return true;
  fs::create_directories(dir, ec);
  if (ec) return false;
  chmod(dir.c_str(), hive.shared ? 0755 : 0700);
  // A group of -1 leaves the group as it is. The owner is set only by ForConsoleUser, for a store
  // in another user's home.
  return !hive.owner || chown(dir.c_str(), *hive.owner, static_cast<gid_t>(-1)) == 0;
}

// Works on the path, never on a descriptor of our own: closing any descriptor
// of the database file would drop the locks SQLite holds on it.
bool RestrictFile(const RegistryHive& hive) {
  if (!hive.shared && chmod(hive.file.c_str(), 0600) != 0) return false;
  return !hive.owner || chown(hive.file.c_str(), *hive.owner, static_cast<gid_t>(-1)) == 0;
}

// A prepared statement that finalises itself.
class Statement {
 public:
  // A failed prepare leaves stmt_ null: binds then do nothing and Step() reports SQLITE_ERROR, so
  // callers can chain binds and check only the step.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Temporaries such as Parent(key) in
    // CreateKey need that, being gone before Step() runs.
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int index, const std::string& bytes) {
    // An empty std::string still has a non-null data(), so this binds a zero-length blob and not
    // NULL, which the data column would reject.
    if (stmt_) sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Call this and Text() only after Step() returned SQLITE_ROW; neither checks stmt_.
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  // Going by length keeps embedded zero bytes, which UTF-16 data is full of. SQLite returns a null
  // pointer for a zero-length blob, hence the check.
  std::string Text(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// WAL lets readers go on while another process writes. Switching to it takes
// an exclusive lock for which SQLite does not wait, so processes that create
// the store together retry here.
bool UseWal(sqlite3* db) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Statement pragma(db, "PRAGMA journal_mode=WAL");
    int rc = pragma.Step();
    if (rc == SQLITE_ROW) return pragma.Text(0) == "wal";
    // Extended codes are switched on before this runs, and their low byte is the primary code:
    // SQLITE_BUSY_RECOVERY is 261, and 261 & 0xFF is 5, SQLITE_BUSY.
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// BEGIN IMMEDIATE takes the write lock up front (waiting out other writers)
// so a read-then-write never fails half-way with "database is locked".
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db), open_(Exec(db, "BEGIN IMMEDIATE")) {}
  ~WriteTransaction() {
    if (open_) Exec(db_, "ROLLBACK");
  }
  bool open() const { return open_; }
  bool Commit() {
    // Cleared first so that the destructor does not roll back a second time: whichever way COMMIT
    // goes, the transaction is dealt with here.
    open_ = false;
    if (Exec(db_, "COMMIT")) return true;
    Exec(db_, "ROLLBACK");
    return false;
  }

 private:
  sqlite3* db_;
  bool open_;
};

// A hive's root has no row; top-level keys have an empty parent. NOCASE ignores case for ASCII
// letters only, and keys.name keeps the spelling for listings. Set relies on the primary key of
// vals to replace a value.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " path TEXT PRIMARY KEY COLLATE NOCASE,"
    " parent TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL,"
    " boot TEXT);"  // NULL for persistent keys, the boot id for volatile ones
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS vals("
    " path TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(path, name));";

// Its placeholder comes last in the queries that use it, so the boot id is bound after the path.
constexpr const char* kLive = "(boot IS NULL OR boot = ?)";

// "A\B\C" gives "A\B"; a top-level "A" gives an empty string, the root.
std::string Parent(const std::string& path) {
  auto slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
  auto slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Copies the non-empty segments with one backslash between them: "\A\\B\" becomes "A\B". CreateKey
// needs the missing trailing backslash to recognise the last segment.
std::string NormalizeKeyPath(const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('\\', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) {
      if (!out.empty()) out += '\\';
      out.append(path, pos, next - pos);
    }
    pos = next + 1;
  }
  return out;
}

// Only the machine and current-user roots have a store. The others get an empty file name, for
// which RegistryStore::Open returns null, so Key() throws for them.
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
  ConsoleUserImpersonation impersonation;
  if (!impersonation.Active()) return std::nullopt;
  std::optional<uid_t> uid = ConsoleUserImpersonation::ConsoleUserId();
  // Ended before geteuid() is asked below, so that the comparison is made with this process's own
  // user.
  impersonation.Revert();
  if (!uid) return std::nullopt;
  RegistryHive hive{"(UNKNOWN)", "", false, {}};
  if (*uid == geteuid()) {
    hive.file = UserStoreFile();
  } else {
    // HOME and XDG_CONFIG_HOME here describe this process's user, so another user's path is built
    // from the password database.
    std::string home = HomeOf(*uid);
    if (home.empty()) return std::nullopt;
    hive.file = home + "/.config/tessel/registry/user.db";
    hive.owner = *uid;
  }
  return hive;
}

RegistryStore::RegistryStore(sqlite3* db) : db_(db), bootId_(CurrentBootId()) {}

RegistryStore::~RegistryStore() { sqlite3_close_v2(db_); }

// Null on any failure. Without write, a missing file is not created and counts as a failure.
std::unique_ptr<RegistryStore> RegistryStore::Open(const RegistryHive& hive, bool write) {
  if (hive.file.empty()) return nullptr;
  if (write && !PrepareDirectory(hive)) return nullptr;
  sqlite3* db = nullptr;
  int flags = (write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
              SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(hive.file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite can hand out a connection even when opening fails, so it is closed here; a null one
    // is ignored.
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::unique_ptr<RegistryStore> store(new RegistryStore(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  if (write) {
    // Keeping the -wal and -shm files lets users who cannot create files
    // there still read.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (!UseWal(db)) return nullptr;
    // Runs at each opening for writing; IF NOT EXISTS leaves present tables alone. Declared after
    // store, tx ends before the connection closes on an early return.
    WriteTransaction tx(db);
    if (!tx.open() || !Exec(db, kSchema) || !tx.Commit()) return nullptr;
    if (!RestrictFile(hive)) return nullptr;
  }
  return store;
}

bool RegistryStore::KeyExists(const std::string& path) {
  // The root has no row to look for.
  if (path.empty()) return true;
  Statement q(db_, (std::string("SELECT 1 FROM keys WHERE path = ? AND ") + kLive).c_str());
  return q.Bind(1, path).Bind(2, bootId_).Step() == SQLITE_ROW;
}

// Adds the missing keys along path in one transaction, so a failure deeper down also undoes the
// ancestors already added. For "A\B\C" the loop looks up "A", "A\B" and "A\B\C" in turn. An
// existing key keeps its kind: asking for a volatile key where a persistent one exists succeeds
// and changes nothing.
bool RegistryStore::CreateKey(const std::string& path, bool persistent) {
  WriteTransaction tx(db_);
  if (!tx.open()) return false;
  // Keys of an earlier boot are gone, with their values.
  Statement dropValues(db_,
                       "DELETE FROM vals WHERE path IN "
                       "(SELECT path FROM keys WHERE boot IS NOT NULL AND boot != ?)");
  Statement dropKeys(db_, "DELETE FROM keys WHERE boot IS NOT NULL AND boot != ?");
  // Values go first, since they are found through the key rows that the second statement deletes.
  if (dropValues.Bind(1, bootId_).Step() != SQLITE_DONE ||
      dropKeys.Bind(1, bootId_).Step() != SQLITE_DONE)
    return false;
  for (size_t pos = 0; pos < path.size();) {
    size_t next = path.find('\\', pos);
    if (next == std::string::npos) next = path.size();
    std::string key = path.substr(0, next);
    pos = next + 1;
    Statement find(db_, "SELECT boot IS NOT NULL FROM keys WHERE path = ?");
    int rc = find.Bind(1, key).Step();
    if (rc == SQLITE_ROW) {
      // A persistent key under a volatile one would outlive its parent.
      if (persistent && find.Int(0) != 0) return false;
      continue;
    }
    if (rc != SQLITE_DONE) return false;
    // Missing ancestors are persistent: only the key asked for is volatile,
    // so later persistent siblings can still be created beside it.
    Statement insert(db_, "INSERT INTO keys(path, parent, name, boot) VALUES(?, ?, ?, ?)");
    insert.Bind(1, key).Bind(2, Parent(key)).Bind(3, Leaf(key));
    // Left unbound, the fourth parameter is NULL, which marks the key persistent. Only the last
    // segment ends at path.size().
    if (!persistent && next == path.size()) insert.Bind(4, bootId_);
    if (insert.Step() != SQLITE_DONE) return false;
  }
  return tx.Commit();
}

// A value counts only while its key is live. The empty path is let through because the root has no
// row in keys.
std::optional<RegistryValue> RegistryStore::Get(const std::string& path, const std::string& name) {
  Statement q(db_,
              "SELECT type, data FROM vals v WHERE path = ? AND name = ? AND (path = '' OR EXISTS "
              "(SELECT 1 FROM keys k WHERE k.path = v.path AND (k.boot IS NULL OR k.boot = ?)))");
  if (q.Bind(1, path).Bind(2, name).Bind(3, bootId_).Step() != SQLITE_ROW) return std::nullopt;
  return RegistryValue{static_cast<uint32_t>(q.Int(0)), q.Text(1)};
}

// Does not check that the key exists; Key() created it beforehand. The type goes in as a 64-bit
// number, so 0xFFFFFFFF is stored as 4294967295 and the cast in Get restores it.
bool RegistryStore::Set(const std::string& path, const std::string& name, const RegistryValue& value) {
  Statement q(db_, "INSERT OR REPLACE INTO vals(path, name, type, data) VALUES(?, ?, ?, ?)");
  return q.Bind(1, path).Bind(2, name).Bind(3, static_cast<int64_t>(value.type))
             .BindBlob(4, value.data)
             .Step() == SQLITE_DONE;
}

// Direct children only. An empty list means there are none; no list means the query failed, and
// rows read before the error are dropped.
std::optional<std::vector<std::string>> RegistryStore::SubKeys(const std::string& path) {
  Statement q(db_, (std::string("SELECT name FROM keys WHERE parent = ? AND ") + kLive +
                    " ORDER BY name COLLATE NOCASE")
                       .c_str());
  if (!q.ok()) return std::nullopt;
  q.Bind(1, path).Bind(2, bootId_);
  std::vector<std::string> names;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) names.push_back(q.Text(0));
  if (rc != SQLITE_DONE) return std::nullopt;
  return names;
}

// Opens no store yet. path_ keeps the caller's spelling for messages, while keyPath_ is the
// normalised form for lookups.
WinRegistryImpl::WinRegistryImpl(RegistryRoot root, std::string path, bool readOnly,
                                 bool currentUser, bool persistent)
    : root_(RegistryHive::ForRoot(root)),
      path_(std::move(path)),
      keyPath_(NormalizeKeyPath(path_)),
      readOnly_(readOnly),
      persistent_(persistent) {
  if (currentUser) {
    // Replaces the hive chosen by root, whichever it was; when no console user is found, that one
    // stays.
    if (std::optional<RegistryHive> hive = RegistryHive::ForConsoleUser()) root_ = *hive;
  }
}

std::string WinRegistryImpl::KeyName() const { return root_.name + "\\" + path_; }

std::string WinRegistryImpl::ValueName(const std::string& valueName) const {
  return valueName.empty() ? KeyName() : KeyName() + "\\" + valueName;
}

// A failure leaves key_ empty, so the next call tries again.
RegistryStore& WinRegistryImpl::Key() {
  if (key_) return *key_;
  std::unique_ptr<RegistryStore> store = RegistryStore::Open(root_, !readOnly_);
  if (readOnly_) {
    // A store that cannot be opened is reported like a missing key.
    if (!store || !store->KeyExists(keyPath_))
      TESSEL_THROW(NotFoundException, "Cannot open registry key: " + KeyName());
  } else if (!store || !store->CreateKey(keyPath_, persistent_)) {
    TESSEL_THROW(SystemException, "Cannot open registry key: " + KeyName());
  }
  key_ = std::move(store);
  return *key_;
}

// Uses a read-only connection of its own and not Key(), so asking neither creates the key nor
// throws when it is missing.
bool WinRegistryImpl::Exists(const std::string& valueName) {
  std::unique_ptr<RegistryStore> store = RegistryStore::Open(root_, false);
  return store && store->KeyExists(keyPath_) && store->Get(keyPath_, valueName).has_value();
}

// On a writable object the first call creates the key, even for a read.
std::optional<RegistryValue> WinRegistryImpl::Get(const std::string& valueName) {
  return Key().Get(keyPath_, valueName);
}

// On a read-only object SQLite refuses the write, which ends in the exception.
void WinRegistryImpl::Set(const std::string& valueName, const RegistryValue& value) {
  if (!Key().Set(keyPath_, valueName, value))
    TESSEL_THROW(SystemException, "Failed to set registry value: " + ValueName(valueName));
}

// Appends, so names the caller already collected stay.
void WinRegistryImpl::SubKeys(std::vector<std::string>& keys) {
  std::optional<std::vector<std::string>> names = Key().SubKeys(keyPath_);
  if (names) keys.insert(keys.end(), names->begin(), names->end());
}

}  // namespace Tessel
