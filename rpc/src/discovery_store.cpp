/*
 * Keeps discovery's records in the registry: programs are values of one key, and each node is a
 * subkey with its pid, port, exe and optional protocol. Announce writes a node's values, and
 * ReadNode reads them back and has Validate judge them. A NotFoundException with code 0 means that
 * something is merely missing, while another code means that the store failed. The writers log a
 * failure and return it as their result; ReadNode hands it back in the entry.
 */
#include "discovery_store.h"

#include <vector>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/process.h"
#include "tessel/sys/status.h"

namespace Tessel::Rpc {

// Ends in a backslash so that a node's name can be appended directly to form its subkey.
const char kDiscoveryKey[] = "Software\\Tessel\\Rpc\\";

namespace {

// The store's reason for a failure, or the framework's when the store did
// not fail.
std::string Reason(const FrameworkException& e) {
  return e.Code() != 0 ? RegistryError(e.Code()).message() : e.Message();
}

// The value's type; 0 when the value is missing.
uint32_t TypeOf(RegistryKey& key, const std::string& name) {
  try {
    return key.GetType(name);
  } catch (const NotFoundException& e) {
    if (e.Code() != 0) throw;  // the store failed
    return 0;
  }
}

// TypeOf's 0 for a missing value matches neither test, so missing and mistyped values are treated
// alike.
bool IsDword(uint32_t type) { return type == kRegDword || type == kRegDwordBigEndian; }
bool IsString(uint32_t type) { return type == kRegSz || type == kRegExpandSz; }

Sys::Status Malformed(std::string why) {
  return Sys::Status::Failed(std::errc::bad_message, std::move(why));
}

// Whether an announcement can be used, and why not. Fills `entry`.
Sys::Status Validate(RegistryKey& key, NodeEntry& entry) {
  // The first check that fails gives the reason. Fields filled before it stay set, so they count
  // only when the entry turns out Valid.
  if (!IsDword(TypeOf(key, "pid"))) return Malformed("it has no \"pid\" DWORD value");
  entry.pid = key.GetInt("pid");
  if (!IsDword(TypeOf(key, "port"))) return Malformed("it has no \"port\" DWORD value");
  const uint32_t port = key.GetInt("port");
  // Checked at full width before narrowing: 65616 cast to 16 bits would pass as port 80.
  if (port == 0 || port > 0xFFFF)
    return Malformed("its port " + std::to_string(port) + " is no port number");
  entry.port = static_cast<uint16_t>(port);
  if (IsString(TypeOf(key, "exe"))) entry.exe = key.GetString("exe");
  // Without it any live process under that id would pass for the server.
  if (entry.exe.empty()) return Malformed("it has no \"exe\" value naming its program");
  // Optional: a missing or unknown protocol leaves None and the entry stays valid.
  if (IsString(TypeOf(key, "protocol")))
    entry.protocol = ProtocolFromText(key.GetString("protocol"));
  return {};
}

}  // namespace

ListResult ListProgram(RegistryRoot root, const std::string& name, const std::string& path) {
  try {
    RegistryKey reader(root, kDiscoveryKey, true, false, true);
    // Programs are listed by name alone, so the same name started from another path overwrites the
    // earlier path.
    if (reader.GetString(name) == path) return ListResult::Unchanged;
  } catch (const FrameworkException&) {
    // Not listed yet, or unreadable: writing tells which.
  }
  RegistryKey writer(root, kDiscoveryKey, false, false, true);
  try {
    writer.SetString(name, path);
    return ListResult::Written;
  } catch (const FrameworkException& e) {
    TESSEL_LOG(2) << "Cannot list " << name << " in " << writer.Name() << " (" << writer.StoreFile()
                  << ": " << Reason(e) << ")";
    return ListResult::Failed;
  }
}

bool Announce(RegistryRoot root, const std::string& node, uint16_t port, Protocol protocol) {
  auto self = Process::Current();
  RegistryKey key(root, kDiscoveryKey + node, false, false, false);
  try {
    key.SetInt("pid", static_cast<uint32_t>(self->Id()));
    key.SetInt("port", port);
    // Readers compare this name with the program running under the pid, which exposes a reused
    // process id.
    key.SetString("exe", self->Name());
    if (protocol != Protocol::None) {
      key.SetString("protocol", ProtocolText(protocol));
    } else {
      try {
        key.DeleteValue("protocol");  // an earlier server's
      } catch (const NotFoundException& e) {
        // A missing value is the wanted state; a store failure goes on to the outer handler, which
        // logs it and returns false.
        if (e.Code() != 0) throw;
      }
    }
    return true;
  } catch (const FrameworkException& e) {
    TESSEL_LOG(2) << "Cannot announce node " << node << " in " << key.Name() << " ("
                  << key.StoreFile() << ": " << Reason(e) << ")";
    return false;
  }
}

NodeEntry ReadNode(RegistryRoot root, bool currentUser, const std::string& node) {
  RegistryKey key(root, kDiscoveryKey + node, true, currentUser, true);
  auto unreadable = [&](const FrameworkException& e) {
    NodeEntry failed;
    failed.kind = NodeEntry::Kind::Unreadable;
    failed.problem = Reason(e);
    failed.where = key.StoreFile();
    return failed;
  };
  try {
    // The names themselves are not used. Without this step an absent node would reach Validate and
    // be reported as Malformed for lacking a pid.
    std::vector<std::string> names;
    key.ValueNames(names);  // opens the key
  } catch (const NotFoundException& e) {
    if (e.Code() == 0) return NodeEntry();  // not announced here
    return unreadable(e);
  } catch (const FrameworkException& e) {
    return unreadable(e);
  }
  NodeEntry entry;
  try {
    entry.problem = Validate(key, entry).Message();
  } catch (const FrameworkException& e) {
    // Returns a fresh entry, so nothing half read by Validate gets out.
    return unreadable(e);
  }
  entry.kind = entry.problem.empty() ? NodeEntry::Kind::Valid : NodeEntry::Kind::Malformed;
  entry.where = key.Name();
  return entry;
}

}  // namespace Tessel::Rpc
