// The POSIX half's registry store: one root's keys in SQLite.
#include "system/impl/posix/registry_store.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace Tessel {
namespace {

constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kKeepTheLogSmall =
    "PRAGMA wal_autocheckpoint = 16; PRAGMA journal_size_limit = 65536;";

// Stale volatile keys belong to an earlier boot.
std::string CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id.empty() ? "unknown-boot" : id;
}

// A prepared statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql)
      : rc_(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr)) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, const std::string& text) {
    if (stmt_)
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int index, const std::string& bytes) {
    if (stmt_)
      sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or the error, a failed prepare's included.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : (rc_ == SQLITE_OK ? SQLITE_ERROR : rc_); }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// WAL lets readers go on while another process writes. Switching to it takes
// an exclusive lock for which SQLite does not wait, so processes that create
// the store together retry here.
int UseWal(sqlite3* db) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Statement pragma(db, "PRAGMA journal_mode=WAL");
    int rc = pragma.Step();
    if (rc == SQLITE_ROW) return pragma.Text(0) == "wal" ? SQLITE_OK : SQLITE_ERROR;
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) return rc;
    if (std::chrono::steady_clock::now() > deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// BEGIN IMMEDIATE takes the write lock up front (waiting out other writers)
// so a read-then-write never fails half-way with "database is locked".
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db), rc_(Exec(db, "BEGIN IMMEDIATE")) {}
  ~WriteTransaction() {
    if (rc_ == SQLITE_OK && !ended_) Exec(db_, "ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  // SQLITE_OK when the transaction began.
  int Begun() const { return rc_; }
  int Commit() {
    ended_ = true;
    int rc = Exec(db_, "COMMIT");
    if (rc != SQLITE_OK) Exec(db_, "ROLLBACK");
    return rc;
  }

 private:
  sqlite3* db_;
  int rc_;
  bool ended_ = false;
};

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

constexpr const char* kLive = "(boot IS NULL OR boot = ?)";

// The key and every key below it, as a common table expression "tree".
constexpr const char* kTree =
    "WITH RECURSIVE tree(path) AS (SELECT path FROM keys WHERE path = ?1"
    " UNION SELECT k.path FROM keys k JOIN tree ON k.parent = tree.path) ";

std::string Parent(const std::string& path) {
  auto slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
  auto slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

RegistryStore::RegistryStore(sqlite3* db) : db_(db), bootId_(CurrentBootId()) {}

RegistryStore::~RegistryStore() { sqlite3_close_v2(db_); }

bool RegistryStore::Fail(int code) {
  error_ = code;
  return false;
}

std::unique_ptr<RegistryStore> RegistryStore::Open(const RegistryHive& hive, bool write,
                                                   int& error) {
  error = SQLITE_OK;
  if (hive.file.empty()) return nullptr;
  std::error_code ec;
  if (!write && !std::filesystem::exists(hive.file, ec)) return nullptr;
  if (write && !PrepareStoreDirectory(hive)) {
    error = SQLITE_CANTOPEN;  // what SQLite itself says of a file it cannot create
    return nullptr;
  }
  sqlite3* db = nullptr;
  int flags = (write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
              SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (int rc = sqlite3_open_v2(hive.file.c_str(), &db, flags, nullptr); rc != SQLITE_OK) {
    error = rc;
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
    if ((error = UseWal(db)) != SQLITE_OK) return nullptr;
    // Every program start writes, often from a process that ends with the
    // connection open, and every new process reads the whole log: copy it
    // into the database once it holds a few pages, and cut it back whenever
    // it starts over (to nothing when the last writer closes). The file
    // itself stays, with its mode and owner.
    if ((error = Exec(db, kKeepTheLogSmall)) != SQLITE_OK) return nullptr;
    WriteTransaction tx(db);
    if ((error = tx.Begun()) != SQLITE_OK || (error = Exec(db, kSchema)) != SQLITE_OK ||
        (error = tx.Commit()) != SQLITE_OK)
      return nullptr;
    if (!RestrictStoreFile(hive)) {
      error = SQLITE_PERM;
      return nullptr;
    }
  }
  return store;
}

bool RegistryStore::KeyExists(const std::string& path) {
  error_ = SQLITE_OK;
  if (path.empty()) return true;
  Statement q(db_, std::string("SELECT 1 FROM keys WHERE path = ? AND ") + kLive);
  int rc = q.Bind(1, path).Bind(2, bootId_).Step();
  return rc == SQLITE_ROW || (rc != SQLITE_DONE && Fail(rc));
}

bool RegistryStore::CreateKey(const std::string& path, bool persistent) {
  error_ = SQLITE_OK;
  WriteTransaction tx(db_);
  if (tx.Begun() != SQLITE_OK) return Fail(tx.Begun());
  // Keys of an earlier boot are gone, with their values.
  Statement dropValues(db_,
                       "DELETE FROM vals WHERE path IN "
                       "(SELECT path FROM keys WHERE boot IS NOT NULL AND boot != ?)");
  Statement dropKeys(db_, "DELETE FROM keys WHERE boot IS NOT NULL AND boot != ?");
  if (int rc = dropValues.Bind(1, bootId_).Step(); rc != SQLITE_DONE) return Fail(rc);
  if (int rc = dropKeys.Bind(1, bootId_).Step(); rc != SQLITE_DONE) return Fail(rc);
  for (size_t pos = 0; pos < path.size();) {
    size_t next = path.find('\\', pos);
    if (next == std::string::npos) next = path.size();
    std::string key = path.substr(0, next);
    pos = next + 1;
    Statement find(db_, "SELECT boot IS NOT NULL FROM keys WHERE path = ?");
    int rc = find.Bind(1, key).Step();
    if (rc == SQLITE_ROW) {
      // A persistent key under a volatile one would outlive its parent: our
      // own refusal, so no SQLite code.
      if (persistent && find.Int(0) != 0) return false;
      continue;
    }
    if (rc != SQLITE_DONE) return Fail(rc);
    // Missing ancestors are persistent: only the key asked for is volatile,
    // so later persistent siblings can still be created beside it.
    Statement insert(db_, "INSERT INTO keys(path, parent, name, boot) VALUES(?, ?, ?, ?)");
    insert.Bind(1, key).Bind(2, Parent(key)).Bind(3, Leaf(key));
    if (!persistent && next == path.size()) insert.Bind(4, bootId_);
    if (int inserted = insert.Step(); inserted != SQLITE_DONE) return Fail(inserted);
  }
  if (int rc = tx.Commit(); rc != SQLITE_OK) return Fail(rc);
  return true;
}

std::optional<RegistryValue> RegistryStore::Get(const std::string& path, const std::string& name) {
  error_ = SQLITE_OK;
  Statement q(db_,
              "SELECT type, data FROM vals v WHERE path = ? AND name = ? AND (path = '' OR EXISTS "
              "(SELECT 1 FROM keys k WHERE k.path = v.path AND (k.boot IS NULL OR k.boot = ?)))");
  int rc = q.Bind(1, path).Bind(2, name).Bind(3, bootId_).Step();
  if (rc == SQLITE_ROW) return RegistryValue{static_cast<uint32_t>(q.Int(0)), q.Text(1)};
  if (rc != SQLITE_DONE) Fail(rc);
  return std::nullopt;
}

bool RegistryStore::Set(const std::string& path, const std::string& name,
                        const RegistryValue& value) {
  error_ = SQLITE_OK;
  Statement q(db_, "INSERT OR REPLACE INTO vals(path, name, type, data) VALUES(?, ?, ?, ?)");
  int rc = q.Bind(1, path)
               .Bind(2, name)
               .Bind(3, static_cast<int64_t>(value.type))
               .BindBlob(4, value.data)
               .Step();
  return rc == SQLITE_DONE || Fail(rc);
}

namespace {

// The first column of every row, or none with the failure in `rc`.
std::optional<std::vector<std::string>> Names(Statement& q, int& rc) {
  std::vector<std::string> names;
  while ((rc = q.Step()) == SQLITE_ROW) names.push_back(q.Text(0));
  if (rc != SQLITE_DONE) return std::nullopt;
  rc = SQLITE_OK;
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> RegistryStore::SubKeys(const std::string& path) {
  error_ = SQLITE_OK;
  Statement q(db_, std::string("SELECT name FROM keys WHERE parent = ? AND ") + kLive +
                       " ORDER BY name COLLATE NOCASE");
  q.Bind(1, path).Bind(2, bootId_);
  int rc = SQLITE_OK;
  std::optional<std::vector<std::string>> names = Names(q, rc);
  if (!names) Fail(rc);
  return names;
}

std::optional<std::vector<std::string>> RegistryStore::ValueNames(const std::string& path) {
  error_ = SQLITE_OK;
  Statement q(db_, "SELECT name FROM vals WHERE path = ? ORDER BY name");
  q.Bind(1, path);
  int rc = SQLITE_OK;
  std::optional<std::vector<std::string>> names = Names(q, rc);
  if (!names) Fail(rc);
  return names;
}

bool RegistryStore::DeleteValue(const std::string& path, const std::string& name, bool& removed) {
  error_ = SQLITE_OK;
  Statement q(db_, "DELETE FROM vals WHERE path = ? AND name = ?");
  int rc = q.Bind(1, path).Bind(2, name).Step();
  if (rc != SQLITE_DONE) return Fail(rc);
  removed = sqlite3_changes(db_) > 0;
  return true;
}

bool RegistryStore::DeleteKey(const std::string& path) {
  error_ = SQLITE_OK;
  WriteTransaction tx(db_);
  if (tx.Begun() != SQLITE_OK) return Fail(tx.Begun());
  Statement values(db_,
                   std::string(kTree) + "DELETE FROM vals WHERE path IN (SELECT path FROM tree)");
  if (int rc = values.Bind(1, path).Step(); rc != SQLITE_DONE) return Fail(rc);
  Statement keys(db_,
                 std::string(kTree) + "DELETE FROM keys WHERE path IN (SELECT path FROM tree)");
  if (int rc = keys.Bind(1, path).Step(); rc != SQLITE_DONE) return Fail(rc);
  if (int rc = tx.Commit(); rc != SQLITE_OK) return Fail(rc);
  return true;
}

}  // namespace Tessel
